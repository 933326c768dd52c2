# --start and --stop: registration with the process manager.
target_sources(vesk_proxy PRIVATE src/self_service.cpp)

# The definitions, the checks and both modes against a scripted fake manager.
vesk_add_gtest(self_service_test tests/self_service_test.cpp)
target_link_libraries(self_service_test PRIVATE vesk_proxy vesk_fake_manager)

# The real binary against the stand-in process manager.
vesk_add_pytest(self_service_e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/self_service_e2e_test.py)

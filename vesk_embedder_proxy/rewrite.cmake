# Namespace rewriting: a pure library of its own, so its tests link only it and
# Boost.JSON rather than the whole daemon.
add_library(vesk_rewrite STATIC ${CMAKE_CURRENT_LIST_DIR}/src/rewrite.cpp)
target_include_directories(vesk_rewrite PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(vesk_rewrite PUBLIC Boost::json Boost::headers)
target_link_libraries(vesk_proxy PUBLIC vesk_rewrite)

vesk_add_gtest(rewrite_test ${CMAKE_CURRENT_LIST_DIR}/tests/rewrite_test.cpp)
target_link_libraries(rewrite_test PRIVATE vesk_rewrite)

vesk_add_gtest(isolation_test ${CMAKE_CURRENT_LIST_DIR}/tests/isolation_test.cpp)
target_link_libraries(isolation_test PRIVATE vesk_rewrite)

# The file logger of vesklib_core: sink, rate limiter, errors, writer thread.
target_sources(vesklib_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/logger/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logger/ratelimit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logger/sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logger/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logger/writer_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logger/writer_thread.cpp
)

vesk_add_gtest(logger_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_rules_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_ratelimit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_writer_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_writer_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_shared_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_sink_screening_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/logger/logger_sink_test.cpp)
target_link_libraries(logger_test PRIVATE vesklib_core)

# One process logging as the daemon does; several of them share files in
# shared_file_test.py.
add_executable(vesk_log_writer ${CMAKE_CURRENT_LIST_DIR}/tests/logger/log_writer_main.cpp)
target_link_libraries(vesk_log_writer PRIVATE vesklib_core)
vesk_add_pytest(logger_shared_file ${CMAKE_CURRENT_LIST_DIR}/tests/logger/shared_file_test.py)

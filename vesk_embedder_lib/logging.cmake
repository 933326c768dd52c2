# The structured-logging facility (events, directive filter, console layers)
# and the daemon's set-up with the file layer.
target_sources(vesk_embedder_lib PRIVATE
  src/utf8.cpp
  src/value_text.cpp
  src/filter.cpp
  src/console_format.cpp
  src/console_layer.cpp
  src/pipeline.cpp
  src/vesk_log_layer.cpp
  src/tracing.cpp)

# Pure pieces and pipelines built by the tests themselves.
vesk_add_gtest(logging_test
  tests/filter_test.cpp
  tests/console_test.cpp
  tests/vesk_log_layer_test.cpp
  tests/pipeline_test.cpp)
target_link_libraries(logging_test PRIVATE vesk_embedder_lib)

# init_tracing installs process-wide state, so each case runs in a child
# process of its own; kept apart from the threaded tests above.
vesk_add_gtest(tracing_test tests/tracing_test.cpp)
target_link_libraries(tracing_test PRIVATE vesk_embedder_lib)

# The real daemon's log files, several tenants on one log directory.
vesk_add_pytest(daemon_log_files ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon_logs_test.py)

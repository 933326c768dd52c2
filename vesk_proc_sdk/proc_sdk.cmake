# The process-manager client: records, calls, socket location, lifecycle waits.
target_sources(vesk_proc_sdk PRIVATE
  src/records.cpp          # the records' JSON form
  src/records_decode.cpp   # result records from JSON
  src/builders.cpp         # ServiceBuilder
  src/openrpc_client.cpp   # one call per method
  src/socket.cpp           # default_path
  src/lifecycle.cpp        # restart/stop and the waits
  src/poll_clock.cpp)      # the waits' real clock: the only asio file here

# Records, builder and socket path: plain values in, text out.
vesk_add_gtest(proc_sdk_unit_test
  tests/records_test.cpp
  tests/builders_test.cpp
  tests/socket_test.cpp)
target_link_libraries(proc_sdk_unit_test PRIVATE vesk_proc_sdk)

# A scripted fake manager and a clock that moves only when the waits sleep;
# also used by the tests of --start and --stop.
add_library(vesk_fake_manager STATIC tests/fake_manager.cpp)
target_include_directories(vesk_fake_manager PUBLIC tests)
target_link_libraries(vesk_fake_manager PUBLIC vesk_proc_sdk vesk_fake_rpc_server)

# The client and the lifecycle operations against the fake manager.
vesk_add_gtest(proc_sdk_lifecycle_test tests/lifecycle_test.cpp)
target_link_libraries(proc_sdk_lifecycle_test PRIVATE vesk_fake_manager)

# vesk_proc_standin: a small but real process manager. Its bookkeeping is a
# library that the unit tests link with a fake process control.
add_library(vesk_procman STATIC
  procman/command.cpp     # command-line splitting, signal names
  procman/registry.cpp    # actions, services, states: the five methods
  procman/rpc.cpp         # the JSON-RPC envelope
  procman/spawn.cpp)      # posix_spawn without a shell
target_include_directories(vesk_procman PUBLIC procman)
target_link_libraries(vesk_procman PUBLIC vesk_proc_sdk vesklib_core)

add_executable(vesk_proc_standin procman/main.cpp procman/server.cpp)
target_link_libraries(vesk_proc_standin PRIVATE vesk_procman Boost::headers Threads::Threads)

vesk_add_gtest(vesk_procman_test procman/tests/registry_test.cpp procman/tests/command_test.cpp)
target_link_libraries(vesk_procman_test PRIVATE vesk_procman)

# The real binary with real children.
vesk_add_pytest(procman_standin_test ${CMAKE_CURRENT_SOURCE_DIR}/procman/tests/standin_test.py)

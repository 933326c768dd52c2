# Throughput and latency of the file logger under the drop policy.
add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
target_link_libraries(logger_bench PRIVATE vesklib_core)

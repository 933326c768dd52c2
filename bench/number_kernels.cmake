# The number kernels one by one: the check of an answer's blocks and the runs
# of numbers, per kernel (no sockets).
add_executable(number_kernels_bench ${CMAKE_CURRENT_LIST_DIR}/number_kernels_bench.cpp)
target_include_directories(number_kernels_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(number_kernels_bench PRIVATE vesk_proxy_numbers)

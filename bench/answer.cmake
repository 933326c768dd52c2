# The client's answer from an upstream answer, per payload: document path
# against the single pass over the text (no sockets).
add_executable(answer_bench ${CMAKE_CURRENT_LIST_DIR}/answer_bench.cpp)
target_include_directories(answer_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(answer_bench PRIVATE vesk_proxy_answer_paths vesk_proxy_upstream)

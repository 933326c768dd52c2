# JsonRpcRequest decoding: a pure library of its own over vesklib_core's
# reader, so its tests link only it rather than the whole daemon.
add_library(vesk_request STATIC ${CMAKE_CURRENT_LIST_DIR}/src/jsonrpc_request.cpp)
target_include_directories(vesk_request PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(vesk_request PUBLIC vesklib_core Boost::json Boost::headers fmt::fmt)
target_link_libraries(vesk_proxy PUBLIC vesk_request)

vesk_add_gtest(jsonrpc_request_test ${CMAKE_CURRENT_LIST_DIR}/tests/jsonrpc_request_test.cpp)
target_link_libraries(jsonrpc_request_test PRIVATE vesk_request)

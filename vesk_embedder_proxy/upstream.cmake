# The upstream connector, the JSON-RPC endpoints and the OpenRPC pass-through: a
# library of its own, so its tests link it without the rest of the daemon.
add_library(vesk_endpoints STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/upstream.cpp         # the only Asio file here: connect, write, read to end
  ${CMAKE_CURRENT_LIST_DIR}/src/upstream_answer.cpp  # UTF-8 check, head/body split, chunked marker, decode_chunked
  ${CMAKE_CURRENT_LIST_DIR}/src/endpoints.cpp        # POST /rpc, POST /, GET /openrpc.json
  ${CMAKE_CURRENT_LIST_DIR}/src/content_type.cpp     # the JSON media-type test of POST /rpc
  ${CMAKE_CURRENT_LIST_DIR}/src/http.cpp)            # plain request/response values
target_include_directories(vesk_endpoints PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(vesk_endpoints PUBLIC vesk_rewrite vesk_request vesklib_core
  vesk_embedder_lib Boost::headers fmt::fmt ICU::uc Threads::Threads)
target_link_libraries(vesk_proxy PUBLIC vesk_endpoints)

# Pure logic, no sockets.
vesk_add_gtest(upstream_answer_test ${CMAKE_CURRENT_LIST_DIR}/tests/upstream_answer_test.cpp)
target_link_libraries(upstream_answer_test PRIVATE vesk_endpoints)
vesk_add_gtest(endpoints_content_type_test ${CMAKE_CURRENT_LIST_DIR}/tests/endpoints_content_type_test.cpp)
target_link_libraries(endpoints_content_type_test PRIVATE vesk_endpoints)

# The connector and the handlers against a scripted fake upstream on a Unix socket.
vesk_add_gtest(upstream_exchange_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/upstream_exchange_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/endpoints_handler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/upstream_fake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/upstream_run.cpp     # Asio: runs the coroutines
  ${CMAKE_CURRENT_LIST_DIR}/tests/ready_or_gone_test.cpp)  # Asio: the strand-less race
target_link_libraries(upstream_exchange_test PRIVATE vesk_endpoints)

# Through the real binary: a strict fake upstream, then real peers (curl as the
# client, a Node.js upstream) and lifetimes (clients leaving, many in flight).
vesk_add_pytest(e2e_endpoints ${CMAKE_CURRENT_LIST_DIR}/tests/e2e_endpoints_test.py)
vesk_add_pytest(e2e_peers ${CMAKE_CURRENT_LIST_DIR}/tests/e2e_peers_test.py)

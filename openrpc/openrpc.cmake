# The JSON-RPC client transport.
target_sources(vesk_rpc_openrpc PRIVATE
  src/transport.cpp     # the only Beast file here: connect, POST, read the whole answer
  src/envelope.cpp      # request envelope, response decoding
  src/error.cpp         # OpenRpcError and its display texts
  src/status_line.cpp)  # "404 Not Found"

# A strict fake JSON-RPC server on a Unix socket, and helpers that run a
# coroutine to completion; shared by the tests of the transport, the
# process-manager client and --start/--stop.
add_library(vesk_fake_rpc_server STATIC tests/fake_rpc_server.cpp)
target_include_directories(vesk_fake_rpc_server PUBLIC tests)
target_link_libraries(vesk_fake_rpc_server PUBLIC Boost::headers fmt::fmt Threads::Threads)

# Pure pieces: UTF-8, status lines, error texts, envelopes.
vesk_add_gtest(openrpc_unit_test
  tests/utf8_test.cpp
  tests/error_test.cpp
  tests/envelope_test.cpp)
target_link_libraries(openrpc_unit_test PRIVATE vesk_rpc_openrpc)

# The whole call against the strict fake server.
vesk_add_gtest(openrpc_transport_test tests/transport_test.cpp tests/transport_bound_test.cpp)
target_link_libraries(openrpc_transport_test PRIVATE vesk_rpc_openrpc vesk_fake_rpc_server)

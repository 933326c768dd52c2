target_sources(vesk_proxy PRIVATE
  src/cli.cpp
  src/documents.cpp
  src/framing.cpp
  src/identifier.cpp
  src/response_head.cpp
  src/routes.cpp
  src/server.cpp)

vesk_add_gtest(proxy_server_tests
  tests/cli_test.cpp
  tests/identifier_test.cpp
  tests/routes_test.cpp
  tests/framing_test.cpp
  tests/response_head_test.cpp)  # with the HTTP layer, to compare bytes
target_link_libraries(proxy_server_tests PRIVATE vesk_proxy)

vesk_add_pytest(proxy_daemon_it ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/test_daemon.py)

# vesk_embedder_standin: a small but real upstream embedding server for tests,
# the demo and the benchmarks. Everything but the Asio main() is in a library
# that the unit tests link.
add_library(vesk_standin STATIC
  standin/embedding.cpp
  standin/store.cpp
  standin/params.cpp
  standin/methods.cpp
  standin/dispatch.cpp
  standin/http.cpp
  standin/routes.cpp
  standin/socket_path.cpp)
target_include_directories(vesk_standin PUBLIC standin)
target_link_libraries(vesk_standin PUBLIC vesklib_core Boost::headers)

add_executable(vesk_embedder_standin standin/main.cpp)
target_link_libraries(vesk_embedder_standin PRIVATE vesk_standin CLI11::CLI11 Threads::Threads)

vesk_add_gtest(vesk_standin_test
  standin/tests/embedding_test.cpp
  standin/tests/store_test.cpp
  standin/tests/dispatch_test.cpp
  standin/tests/http_test.cpp
  standin/tests/socket_path_test.cpp)
target_link_libraries(vesk_standin_test PRIVATE vesk_standin)

vesk_add_pytest(standin_curl_test ${CMAKE_CURRENT_SOURCE_DIR}/standin/tests/standin_curl_test.py)

# The JSON layer of vesklib_core: reader, writers, record decoding.
target_sources(vesklib_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/json/decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/reader_numbers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/reader_problems.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/reader_skip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/reader_strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/text_forms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/writer.cpp
)

vesk_add_gtest(json_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_numbers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_writer_test.cpp
)
target_link_libraries(json_test PRIVATE vesklib_core)

# The client's answer straight from the upstream's answer text (the hot path of
# both JSON-RPC endpoints), and the document path it must match byte for byte.
target_sources(vesk_endpoints PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/answer_fast.cpp       # one pass over the text
  ${CMAKE_CURRENT_LIST_DIR}/src/number_runs.cpp       # runs of numbers, many bytes at a time
  ${CMAKE_CURRENT_LIST_DIR}/src/number_blocks.cpp     # an answer's blocks of numbers, checked as read
  ${CMAKE_CURRENT_LIST_DIR}/src/answer_text.cpp       # string decoding by the reader's rules
  ${CMAKE_CURRENT_LIST_DIR}/src/answer_document.cpp   # parse, rewrite, write
  ${CMAKE_CURRENT_LIST_DIR}/src/client_answer.cpp)    # which of the two, and the errors

# The allocator's treatment of large blocks, set at daemon start-up.
target_sources(vesk_proxy PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/memory_tuning.cpp)

# Both paths compared on tables and on generated answers, number texts against
# the writer, the read side (size hint, buffer, whole-answer scans), and the
# client's answer to whole answers as read.
vesk_add_gtest(answer_fast_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/answer_fast_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/number_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/number_runs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/number_blocks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/answer_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/client_answer_test.cpp)
target_link_libraries(answer_fast_test PRIVATE vesk_endpoints)

# Memory freed by requests stays with the allocator until the daemon gives the
# free pages back.
vesk_add_gtest(memory_tuning_test ${CMAKE_CURRENT_LIST_DIR}/tests/memory_tuning_test.cpp)
target_link_libraries(memory_tuning_test PRIVATE vesk_proxy)

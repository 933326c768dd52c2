# Framing, fault and load tests of the real binary, against fake upstreams.
# Included by the top-level CMakeLists.txt; they need bin/vesk_embedder_proxy.
vesk_add_pytest(robustness_framing ${CMAKE_CURRENT_LIST_DIR}/framing_test.py)
vesk_add_pytest(robustness_faults ${CMAKE_CURRENT_LIST_DIR}/fault_test.py)
vesk_add_pytest(robustness_load ${CMAKE_CURRENT_LIST_DIR}/load_test.py)
vesk_add_pytest(robustness_limits ${CMAKE_CURRENT_LIST_DIR}/limits_test.py)
vesk_add_pytest_keepalive(robustness_faults ${CMAKE_CURRENT_LIST_DIR}/fault_test.py)
vesk_add_pytest(robustness_front ${CMAKE_CURRENT_LIST_DIR}/front_test.py)

# HTTPS client (against the TLS peers in tests/peers/https) and the time-zone manager.
camera_add_test(http_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_message_test.cpp LIBS vkt_tools)
camera_add_test(http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp LIBS vkt_tools
                LABELS unit tsan)
camera_add_test(system_time_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_time_test.cpp LIBS vkt_tools
                LABELS unit tsan)

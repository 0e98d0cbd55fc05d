camera_add_test(event_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notice_center_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/work_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/timer_service_test.cpp
  LIBS vkt_tools
  LABELS "unit;tsan")
camera_add_test(app_entry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_entry_test.cpp
  LIBS vkt_tools)

camera_add_test(ini_store_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_store_test.cpp
  LIBS vkt_tools
  LABELS "unit;tsan")
camera_add_test(variant_table_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/variant_table_test.cpp
  LIBS vkt_tools)
camera_add_test(system_tools_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_tools_test.cpp
  LIBS vkt_tools)
camera_add_test(interface_tools_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interface_tools_test.cpp
  LIBS vkt_tools
  NETNS)
camera_add_test(vkt_config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vkt_config_test.cpp
  LIBS vkt_tools
  LABELS "unit;tsan")

camera_add_test(util_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_test.cpp
  LIBS vkt_tools)
camera_add_test(digests_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/digests_test.cpp
  LIBS vkt_tools)
camera_add_test(logger_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_test.cpp
  LIBS vkt_tools
  LABELS "unit;tsan")
# Day boundaries in a zone that is not UTC: local midnight is 15:00 UTC.
camera_add_test(file_channel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_channel_test.cpp
  LIBS vkt_tools
  ENV TZ=Asia/Tokyo)

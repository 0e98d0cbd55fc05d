# Device service tests (the media device's are in media_tests.cmake).
set(device_test_libs vkt_device vkt_tools camera_platform)

camera_add_test(device_identity_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_identity_test.cpp
  LIBS ${device_test_libs})
camera_add_test(device_status_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_status_test.cpp
  LIBS ${device_test_libs})
camera_add_test(sdcard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdcard_test.cpp
  LIBS ${device_test_libs}
  LABELS unit tsan)
camera_add_test(device_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_events_test.cpp
  LIBS ${device_test_libs}
  LABELS unit tsan)

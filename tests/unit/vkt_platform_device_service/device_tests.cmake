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
camera_add_test(device_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_frame_test.cpp
  LIBS ${device_test_libs})
camera_add_test(device_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_service_test.cpp
  LIBS ${device_test_libs}
  LABELS unit tsan)
# Two consumers of the live H.264 channel on the simulated camera, decoded by ffmpeg.
camera_add_test(device_h264_readers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_h264_readers_test.cpp
  LIBS ${device_test_libs}
  LABELS unit tsan
  TIMEOUT 300)
# Resolution changes with platform calls failing, on the simulated camera.
camera_add_test(device_resolution_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_resolution_test.cpp
  LIBS ${device_test_libs}
  LABELS unit tsan)

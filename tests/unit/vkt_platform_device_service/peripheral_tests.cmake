# The peripheral drivers and the modules over them: motor and IR-cut, button,
# status LED, infrared day/night control and the system dump.
set(peripheral_test_libs vkt_device vkt_tools camera_platform)

camera_add_test(peripheral_drivers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peripheral_drivers_test.cpp
  LIBS ${peripheral_test_libs}
  LABELS unit tsan)
camera_add_test(motor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_test.cpp
  LIBS ${peripheral_test_libs}
  LABELS unit tsan)
camera_add_test(button_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/button_test.cpp
  LIBS ${peripheral_test_libs}
  LABELS unit tsan)
camera_add_test(led_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/led_test.cpp
  LIBS ${peripheral_test_libs}
  LABELS unit tsan)
camera_add_test(infrared_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/infrared_test.cpp
  LIBS ${peripheral_test_libs}
  LABELS unit tsan)
camera_add_test(system_dump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_dump_test.cpp
  LIBS ${peripheral_test_libs})
camera_add_test(infrared_timer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/infrared_timer_test.cpp
  LIBS ${peripheral_test_libs}
  LABELS unit tsan)

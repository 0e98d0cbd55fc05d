# The peripheral drivers and the modules over them: motor and IR-cut, button,
# status LED, infrared day/night control (the timer in a program of its own:
# one started device service per program) and the system dump.
set(peripheral_test_libs vkt_device vkt_tools camera_platform)

foreach(t peripheral_drivers_test motor_test button_test led_test infrared_test infrared_timer_test)
  camera_add_test(${t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp
    LIBS ${peripheral_test_libs}
    LABELS unit tsan)
endforeach()
camera_add_test(system_dump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_dump_test.cpp
  LIBS ${peripheral_test_libs})

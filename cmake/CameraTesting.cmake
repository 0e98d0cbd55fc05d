# camera_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [NETNS] [TIMEOUT s] [ENV k=v ...])
#
# Builds a GoogleTest program and registers each of its tests with ctest.
# LABELS: unit, e2e, slow, and tsan for programs that also run in the ThreadSanitizer pass.
# NETNS: every test of the program runs in a private network namespace with only
# loopback up (for fixed ports such as 554, and for ICE).
include(GoogleTest)
find_package(GTest REQUIRED)

set(CAMERA_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/netns-run.sh)
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

function(camera_add_test name)
  cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
  endif()
  add_executable(${name} ${T_SOURCES})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(${name} PRIVATE CAMERA_TEST_EMULATED=1)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  if(T_NETNS)
    # The namespace runner comes first, then the emulator of a cross-build.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CAMERA_NETNS_RUN};${CMAKE_CROSSCOMPILING_EMULATOR}")
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CAMERA_NETNS_RUN})
    endif()
  endif()
  list(APPEND T_ENV "CAMERA_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data"
                    "CAMERA_TEST_CA=${CMAKE_BINARY_DIR}/testca"
                    "CAMERA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                    "CAMERA_BINARY_DIR=${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # List-valued properties (labels, environment) do not survive the trip through
  # gtest_discover_tests, so they are set by a script that ctest runs after the
  # discovery has listed the tests.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED test_ca\n"
    "    ENVIRONMENT \"${T_ENV}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# camera_add_script_test(<name> COMMAND ... [LABELS ...] [NETNS] [TIMEOUT s] [ENV ...])
# For end-to-end tests driven by a script (shell or /usr/bin/python3).
function(camera_add_script_test name)
  cmake_parse_arguments(T "NETNS" "TIMEOUT" "COMMAND;LABELS;ENV;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS e2e)
  endif()
  set(cmd ${T_COMMAND})
  if(T_NETNS)
    set(cmd ${CAMERA_NETNS_RUN} ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  # Scripts stretch their bounds by this factor, as test_timing.h does.
  if(CAMERA_SANITIZE OR CMAKE_CROSSCOMPILING_EMULATOR)
    set(slowdown 5)
  else()
    set(slowdown 1)
  endif()
  list(APPEND T_ENV "CAMERA_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data"
                    "CAMERA_TEST_CA=${CMAKE_BINARY_DIR}/testca"
                    "CAMERA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                    "CAMERA_BINARY_DIR=${CMAKE_BINARY_DIR}"
                    "CAMERA_TEST_SLOWDOWN=${slowdown}")
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${T_ENV}" FIXTURES_REQUIRED test_ca)
endfunction()

# camera_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target when the
# compiler is clang; CI runs each for a bounded time.
function(camera_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT CAMERA_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY CAMERA_FUZZERS ${name})
endfunction()

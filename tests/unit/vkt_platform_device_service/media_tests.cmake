# The simulated camera through the media platform port, the media device, and
# the voice prompts; their output is checked with ffprobe and ffmpeg.
camera_add_test(media_sim_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_sim_test.cpp
  LIBS camera_media_sim camera_platform
  LABELS unit tsan)
camera_add_test(media_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_device_test.cpp
  LIBS vkt_device
  LABELS unit tsan)
camera_add_test(voice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_test.cpp
  LIBS vkt_device
  LABELS unit tsan)
# The scene decoders are the simulated camera's own, not part of the port.
target_include_directories(media_sim_test PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/sim)

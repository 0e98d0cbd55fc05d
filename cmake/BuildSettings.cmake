# Values that differ per product or per deployment. They are cache entries, so a
# product build sets them with -D on the cmake line; nothing else in the tree
# repeats them. They reach the code only through the generated camera_build_settings.h.

set(CAMERA_AES_KEY "Qm7c2Vk9Tz4Lp1Xa" CACHE STRING "16-byte AES-128 key for the stored token and Wi-Fi password")
set(CAMERA_AES_IV  "Qm7c2Vk9Tz4Lp1Xa" CACHE STRING "16-byte AES-128 CBC initialisation vector")
set(CAMERA_DEFAULT_WIFI_PASSWORD "Kestrel024" CACHE STRING "Default station Wi-Fi password (10 letters and digits)")

set(CAMERA_SIO_HOST_PROD    "signal.cloud.example.net"         CACHE STRING "Production signaling host")
set(CAMERA_SIO_HOST_STAGE   "signal.staging.cloud.example.net" CACHE STRING "Staging signaling host")
set(CAMERA_OTA_HOST_PROD    "update.cloud.example.net"         CACHE STRING "Production update server host")
set(CAMERA_OTA_HOST_STAGE   "update.staging.cloud.example.net" CACHE STRING "Staging update server host")
set(CAMERA_IMAGE_HOST_PROD  "images.cloud.example.net"         CACHE STRING "Production image upload host")
set(CAMERA_IMAGE_HOST_DEV   "images.dev.cloud.example.net"     CACHE STRING "Development image upload host")
set(CAMERA_TIMEZONE_HOST    "timezone.example.net"             CACHE STRING "Time-zone web service host")
set(CAMERA_STUN_HOST_1      "stun1.example.net"                CACHE STRING "First default STUN host (port 19302)")
set(CAMERA_STUN_HOST_2      "stun2.example.net"                CACHE STRING "Second default STUN host (port 3478)")
set(CAMERA_STUN_HOST_3      "stun3.example.net"                CACHE STRING "Third default STUN host (port 5349)")

foreach(v CAMERA_AES_KEY CAMERA_AES_IV)
  string(LENGTH "${${v}}" len)
  if(NOT len EQUAL 16)
    message(FATAL_ERROR "${v} must be exactly 16 bytes")
  endif()
  # The value becomes a C string literal in the generated header.
  if("${${v}}" MATCHES "[\"\\]")
    message(FATAL_ERROR "${v} must not hold a quote or a backslash")
  endif()
endforeach()
# Letters and digits only: the value is written into the settings file and
# handed to the Wi-Fi tools, and the Wi-Fi module refuses fewer than 8 characters.
if(NOT CAMERA_DEFAULT_WIFI_PASSWORD MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "CAMERA_DEFAULT_WIFI_PASSWORD must be letters and digits only")
endif()
string(LENGTH "${CAMERA_DEFAULT_WIFI_PASSWORD}" len)
if(len LESS 8 OR len GREATER 63)
  message(FATAL_ERROR "CAMERA_DEFAULT_WIFI_PASSWORD must have 8 to 63 characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/camera_build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/camera_build_settings.h @ONLY)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

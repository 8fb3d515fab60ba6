# The settings of a build for a real workspace. A deployer copies
# workspace-settings.example.cmake, fills it in and names the copy with
# -DVELTO_WORKSPACE_SETTINGS=<file>; each value may also be given alone with -D<NAME>=...,
# and a value the file gives wins over those (one it leaves empty does not). A build with
# none of them is tied to no workspace.
#
# Where each value goes:
# - the page (fixed in its script at its build): the server and web app addresses and the
#   crash-report settings, with the program's version;
# - the program only (a generated source, readable by its owner, compiled into the program
#   that names it): the workspace server's API key, the update key and manifest address,
#   and the crash-report settings. The API key never reaches the page or its source maps.

set(FRAMEWELL_WORKSPACE_SETTING_NAMES
  VELTO_RECORDING_SYSTEM_URL VELTO_WORKSPACE_URL VELTO_RECORDING_SYSTEM_API_KEY
  VELTO_UPDATER_PUBKEY VELTO_UPDATER_ENDPOINT
  VELTO_SENTRY_DSN VELTO_SENTRY_ENABLED VELTO_SENTRY_ENVIRONMENT VELTO_SENTRY_SAMPLE_RATE)

# The page's settings each value feeds (the others are the program's alone).
set(FRAMEWELL_WORKSPACE_PAGE_NAMES
  VELTO_RECORDING_SYSTEM_URL=VITE_RECORDING_SYSTEM_URL VELTO_WORKSPACE_URL=VITE_WORKSPACE_URL
  VELTO_SENTRY_DSN=VITE_SENTRY_DSN VELTO_SENTRY_ENABLED=VITE_SENTRY_ENABLED
  VELTO_SENTRY_ENVIRONMENT=VITE_SENTRY_ENVIRONMENT
  VELTO_SENTRY_SAMPLE_RATE=VITE_SENTRY_SAMPLE_RATE)

set(FRAMEWELL_WORKSPACE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in)

# framewell_read_workspace_settings(<prefix> <file or empty> [FROM_CACHE])
# Sets <prefix>_<NAME> for every setting, and <prefix>_PAGE_SETTINGS to the page's
# VITE_NAME=value list (the version always, the others when given). With FROM_CACHE the
# -D<NAME> values stand behind the file's empty ones; without it only the file counts.
function(framewell_read_workspace_settings prefix file)
  cmake_parse_arguments(READ "FROM_CACHE" "" "" ${ARGN})
  foreach(name ${FRAMEWELL_WORKSPACE_SETTING_NAMES})
    if(READ_FROM_CACHE)
      set(given_${name} "${${name}}")
    else()
      set(given_${name} "")
    endif()
    set(${name} "")
  endforeach()
  if(file)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Workspace settings file not found: ${file}")
    endif()
    include("${file}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endif()
  foreach(name ${FRAMEWELL_WORKSPACE_SETTING_NAMES})
    string(STRIP "${${name}}" value)
    if(value STREQUAL "")
      string(STRIP "${given_${name}}" value)
    endif()
    # The values are written into C++ raw strings and into CMake lists.
    if(value MATCHES "[\n\r;]" OR value MATCHES "\\)velto\"")
      message(FATAL_ERROR "${name} holds a line break, a ';' or ')velto\"'")
    endif()
    set(${prefix}_${name} "${value}" PARENT_SCOPE)
    set(${name} "${value}")
  endforeach()
  set(page_settings "VITE_APP_VERSION=${PROJECT_VERSION}")
  foreach(pair ${FRAMEWELL_WORKSPACE_PAGE_NAMES})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 page_name)
    if(NOT "${${name}}" STREQUAL "")
      list(APPEND page_settings "${page_name}=${${name}}")
    endif()
  endforeach()
  set(${prefix}_PAGE_SETTINGS "${page_settings}" PARENT_SCOPE)
endfunction()

# framewell_add_workspace_settings(<target> <prefix>)
# Compiles the program's share of the settings read under <prefix> into <target>, which
# hands them to start-up (see src/main.cpp).
function(framewell_add_workspace_settings target prefix)
  foreach(name ${FRAMEWELL_WORKSPACE_SETTING_NAMES})
    set(${name} "${${prefix}_${name}}")
  endforeach()
  set(output ${CMAKE_BINARY_DIR}/generated/workspace/${target}_build_settings.cpp)
  configure_file(${FRAMEWELL_WORKSPACE_TEMPLATE} ${output} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  target_sources(${target} PRIVATE ${output})
endfunction()

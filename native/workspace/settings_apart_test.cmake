# Configures the demo preset and builds for a workspace one after the other in one build
# folder, in both orders, and checks that each configure leaves exactly its own settings in
# the page's settings and the program's generated settings: nothing one configure put in the
# cache reaches the next. Configure only, so it stays quick.
#
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch folder> -DVERSION=<program version>
#         -P settings_apart_test.cmake

foreach(required SOURCE_DIR WORK_DIR VERSION)
  if(NOT ${required})
    message(FATAL_ERROR "settings_apart_test: ${required} is not set")
  endif()
endforeach()
include(${SOURCE_DIR}/native/workspace/workspace_settings.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(build ${WORK_DIR}/build)

# A workspace's settings, each value one no other configure gives.
set(VELTO_RECORDING_SYSTEM_URL "https://records.example.test")
set(VELTO_WORKSPACE_URL "https://app.example.test")
set(VELTO_RECORDING_SYSTEM_API_KEY "workspace-api-key-93b1d0c7")
set(VELTO_UPDATER_PUBKEY "workspace-updater-key-4e8a")
set(VELTO_UPDATER_ENDPOINT "https://updates.example.test/latest.json")
set(VELTO_SENTRY_DSN "https://public@crash.example.test/7")
set(VELTO_SENTRY_ENABLED "true")
set(VELTO_SENTRY_ENVIRONMENT "staging")
set(VELTO_SENTRY_SAMPLE_RATE "0.5")
set(settings_file ${WORK_DIR}/workspace-settings.cmake)
set(file_text "")
set(given_alone "")
foreach(name ${FRAMEWELL_WORKSPACE_SETTING_NAMES})
  set(workspace_${name} "${${name}}")
  string(APPEND file_text "set(${name} \"${${name}}\")\n")
  # The same settings given one by one on the command line, with values of their own.
  set(alone_${name} "${${name}}-alone")
  list(APPEND given_alone "-D${name}=${alone_${name}}")
endforeach()
file(WRITE ${settings_file} "${file_text}")

set(failures 0)
# configure(<what> <expected page settings> <prefix of the expected program settings or "">
#           <cmake arguments>...)
function(configure what expected_page prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -B ${build}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: the configure failed:\n${output}")
  endif()
  set(failed 0)
  file(READ ${build}/generated/page/settings.txt page)
  string(STRIP "${page}" page)
  if(NOT page STREQUAL expected_page)
    message(SEND_ERROR "${what}: the page's settings are\n  ${page}\nnot\n  ${expected_page}")
    set(failed 1)
  endif()
  # The program's share, in its generated source: each setting is fixed there or empty.
  file(READ ${build}/generated/workspace/velto-recorder_build_settings.cpp program)
  foreach(name ${FRAMEWELL_WORKSPACE_SETTING_NAMES})
    set(template_line "")
    file(STRINGS ${SOURCE_DIR}/native/workspace/build_settings.cpp.in template_line
      REGEX "@${name}@")
    if(NOT template_line)
      continue()  # a setting of the page alone
    endif()
    string(REGEX REPLACE "^[ ]*(\\.[a-z_]+ = ).*" "\\1" field "${template_line}")
    set(value "")
    if(prefix)
      set(value "${${prefix}_${name}}")
    endif()
    string(FIND "${program}" "${field}R\"velto(${value})velto\"" found)
    if(found EQUAL -1)
      message(SEND_ERROR "${what}: the program's ${name} is not \"${value}\"")
      set(failed 1)
    endif()
  endforeach()
  if(failed)
    set(failures 1 PARENT_SCOPE)
  else()
    message(STATUS "${what}: its own settings")
  endif()
endfunction()

set(demo_page "VITE_APP_VERSION=${VERSION}"
  "VITE_RECORDING_SYSTEM_URL=http://127.0.0.1:3001" "VITE_WORKSPACE_URL=http://127.0.0.1:3001"
  "VITE_SENTRY_ENABLED=false")
# The page's share of the workspace settings, after the version; `suffix` marks the values
# given alone.
function(workspace_page out suffix)
  set(${out} "VITE_APP_VERSION=${VERSION}"
    "VITE_RECORDING_SYSTEM_URL=https://records.example.test${suffix}"
    "VITE_WORKSPACE_URL=https://app.example.test${suffix}"
    "VITE_SENTRY_DSN=https://public@crash.example.test/7${suffix}"
    "VITE_SENTRY_ENABLED=true${suffix}" "VITE_SENTRY_ENVIRONMENT=staging${suffix}"
    "VITE_SENTRY_SAMPLE_RATE=0.5${suffix}" PARENT_SCOPE)
endfunction()
workspace_page(file_page "")
workspace_page(alone_page "-alone")

configure("the demo" "${demo_page}" "" --preset demo)
configure("a workspace build after the demo" "${file_page}" workspace
  --preset release -DVELTO_WORKSPACE_SETTINGS=${settings_file})
configure("the demo after a workspace build" "${demo_page}" "" --preset demo)
configure("a workspace build from -D settings after the demo" "${alone_page}" alone
  --preset release ${given_alone})
configure("a plain release build after one from -D settings" "VITE_APP_VERSION=${VERSION}" ""
  --preset release)

if(failures)
  message(FATAL_ERROR "a configure kept settings it was not given")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

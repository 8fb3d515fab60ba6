# Lays out a release folder: what an installed copy of the agent holds, and what its
# self-update replaces whole. Run as a CMake script (the build's `release-folder` target
# does, with the program it built):
#
#   cmake -DPROGRAM=<program> -DVERSION=<x.y.z> -DPLATFORM=linux-<machine> -DFOLDER=<folder>
#         [-DENGINE_RUNTIME=<folder>] [-DARCHIVE=<file.zip>] -P release_folder.cmake
#
# FOLDER is written whole (an earlier release folder there is replaced; any other folder
# that is not empty is refused) and holds:
#   velto-recorder               the program, its page compiled in
#   velto-recorder-release.json  the release marker ({"product", "version", "platform"}):
#                                self-update replaces only a folder that holds it beside the
#                                executable, and refuses an update archive without it
#   screenpipe-runtime/          the capture engine's runtime (screenpipe, ffmpeg, ffprobe),
#                                copied from ENGINE_RUNTIME when it is given
# ARCHIVE, when given, is the release's update archive: a zip of the folder's content, its
# entries at the top and their Unix modes kept. It is signed with the release key and named
# in the update manifest under PLATFORM.
cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM VERSION PLATFORM FOLDER)
  if("${${required}}" STREQUAL "")
    message(FATAL_ERROR "release folder: -D${required}=... is missing")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "release folder: ${VERSION} is not a version (x.y.z)")
endif()
if(NOT PLATFORM MATCHES "^linux-[0-9A-Za-z_]+$")
  message(FATAL_ERROR "release folder: ${PLATFORM} is not a platform (linux-<machine>)")
endif()
if(NOT EXISTS "${PROGRAM}" OR IS_DIRECTORY "${PROGRAM}")
  message(FATAL_ERROR "release folder: no program at ${PROGRAM}")
endif()

set(marker velto-recorder-release.json)
get_filename_component(FOLDER "${FOLDER}" ABSOLUTE)
if(EXISTS "${FOLDER}")
  file(GLOB existing "${FOLDER}/*")
  if(existing AND NOT EXISTS "${FOLDER}/${marker}")
    message(FATAL_ERROR "release folder: ${FOLDER} holds files and is no release folder")
  endif()
  file(REMOVE_RECURSE "${FOLDER}")
endif()
file(MAKE_DIRECTORY "${FOLDER}")

set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
file(COPY_FILE "${PROGRAM}" "${FOLDER}/velto-recorder")
file(CHMOD "${FOLDER}/velto-recorder" PERMISSIONS ${executable})

if(NOT "${ENGINE_RUNTIME}" STREQUAL "")
  foreach(tool screenpipe ffmpeg ffprobe)
    if(NOT EXISTS "${ENGINE_RUNTIME}/${tool}")
      message(FATAL_ERROR "release folder: the engine runtime ${ENGINE_RUNTIME} has no ${tool}")
    endif()
  endforeach()
  file(COPY "${ENGINE_RUNTIME}/" DESTINATION "${FOLDER}/screenpipe-runtime")
endif()

file(WRITE "${FOLDER}/${marker}"
  "{\"product\": \"velto-recorder\", \"version\": \"${VERSION}\", \"platform\": \"${PLATFORM}\"}\n")
file(CHMOD "${FOLDER}/${marker}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An update refuses a release that holds a link: one could point the folder anywhere.
file(GLOB_RECURSE links LIST_DIRECTORIES true "${FOLDER}/*")
foreach(entry ${links})
  if(IS_SYMLINK "${entry}")
    message(FATAL_ERROR "release folder: ${entry} is a symbolic link; releases hold none")
  endif()
endforeach()

if(NOT "${ARCHIVE}" STREQUAL "")
  get_filename_component(ARCHIVE "${ARCHIVE}" ABSOLUTE)
  file(GLOB_RECURSE entries RELATIVE "${FOLDER}" LIST_DIRECTORIES false "${FOLDER}/*")
  list(SORT entries)
  file(REMOVE "${ARCHIVE}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}" --format=zip -- ${entries}
    WORKING_DIRECTORY "${FOLDER}"
    RESULT_VARIABLE zipped)
  if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "release folder: could not write ${ARCHIVE}")
  endif()
endif()

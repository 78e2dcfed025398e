# Makes the release archive of a build: its install, binaries stripped, of
# the components a user downloads, packed under one top folder named after
# the archive.
#   cmake -DBUILD_DIR=DIR -DOUT_DIR=DIR -P release-archive.cmake
# The build's archive settings (name, format, components) are in
# BUILD_DIR/release-archive-settings.cmake, written by cmake/packaging.cmake.
# Prints the archive's path on its last line.
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS BUILD_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "release-archive.cmake: -D${var}=... is missing")
  endif()
endforeach()
include(${BUILD_DIR}/release-archive-settings.cmake)

set(stage ${OUT_DIR}/stage-${ARCHIVE_NAME})
file(REMOVE_RECURSE ${stage})
foreach(component IN LISTS ARCHIVE_COMPONENTS)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage}/${ARCHIVE_NAME} --strip
                          --component ${component}
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing the component ${component} of ${BUILD_DIR} failed")
  endif()
endforeach()

if(ARCHIVE_FORMAT STREQUAL "zip")
  set(archive ${OUT_DIR}/${ARCHIVE_NAME}.zip)
  set(flags cf ${archive} --format=zip)
else()
  set(archive ${OUT_DIR}/${ARCHIVE_NAME}.tar.gz)
  set(flags czf ${archive} --format=gnutar)
endif()
file(REMOVE ${archive})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${flags} ${ARCHIVE_NAME}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing ${archive} failed")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "${archive}")

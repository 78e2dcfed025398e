# Makes the release archive of a build: its install, binaries stripped, of
# the components a user downloads, and the Python package's wheel, packed
# under one top folder named after the archive.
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

# The Python package as a wheel, built offline from a copy of python/ (the
# build writes beside its sources; the source tree is left as it is), into
# the archive's python/.
if(DEFINED ARCHIVE_PYTHON_SOURCE)
  if(NOT ARCHIVE_PYTHON)
    message(FATAL_ERROR "no Python 3 to build the wheel with (scripts/setup-debian.sh installs it; "
                        "or configure with -DPROBELINK_WHEEL_PYTHON=PATH)")
  endif()
  set(wheel_work ${OUT_DIR}/wheel-${ARCHIVE_NAME})
  file(REMOVE_RECURSE ${wheel_work})
  file(COPY ${ARCHIVE_PYTHON_SOURCE}/ DESTINATION ${wheel_work}/source
       PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE PATTERN dist EXCLUDE PATTERN *.egg-info EXCLUDE
       PATTERN .pytest_cache EXCLUDE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
                          ${ARCHIVE_PYTHON} -m pip wheel --no-deps --no-index --no-build-isolation --quiet
                          ${wheel_work}/source -w ${wheel_work}/dist
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(GLOB wheels ${wheel_work}/dist/*.whl)
  list(LENGTH wheels count)
  if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "building the Python package's wheel with ${ARCHIVE_PYTHON} failed (it needs pip, "
                        "setuptools and wheel: scripts/setup-debian.sh):\n${out}")
  endif()
  file(COPY ${wheels} DESTINATION ${stage}/${ARCHIVE_NAME}/python)
  file(REMOVE_RECURSE ${wheel_work})
endif()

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

# Installing and packaging. `cmake --install` puts the library, the header,
# the tools (tools/CMakeLists.txt) and the package files for CMake and, on
# Linux, pkg-config; the target release_archive packs what a user downloads.
#
# Components: runtime (the library and the tools), development (the header,
# the namelink, probelink.pc), cmake_package (find_package's files),
# documentation (the README, probelink's licence and, for Windows, the
# licences of the runtimes linked into the binaries).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PROBELINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/probelink)

if(WIN32)
  # A Windows front-end loads the DLL by path (LoadLibraryA): the import
  # library is left out, unless asked for by its component.
  install(TARGETS probelink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT import_library EXCLUDE_FROM_ALL)
  set(PROBELINK_LIBRARY_DIR ${CMAKE_INSTALL_BINDIR})
  set(PROBELINK_LIBRARY_FILE probelink.dll)
  set(PROBELINK_SONAME "")
  set(PROBELINK_FOR_WINDOWS TRUE)
  set(PROBELINK_PACKAGE_BUILD win32)
  set(PROBELINK_DOC_DIR .)
else()
  install(TARGETS probelink LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development)
  set(PROBELINK_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR})
  set(PROBELINK_LIBRARY_FILE
      ${CMAKE_SHARED_LIBRARY_PREFIX}probelink${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
  set(PROBELINK_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}probelink${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  set(PROBELINK_FOR_WINDOWS FALSE)
  string(TOLOWER ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} PROBELINK_PACKAGE_BUILD)
  set(PROBELINK_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()

install(FILES include/probelink/probelink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/probelink COMPONENT development)
# Windows users get a README of their own (loading the DLL, WinSock, COM
# ports, the USB driver, the tools) and the files as .txt, which Windows opens,
# with the line ends of Windows.
if(WIN32)
  set(windows_docs ${CMAKE_CURRENT_BINARY_DIR}/windows-docs)
  configure_file(cmake/windows-readme.txt ${windows_docs}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${windows_docs}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(cmake/licenses-readme.txt ${windows_docs}/licenses/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${windows_docs}/README.txt ${windows_docs}/LICENSE.txt DESTINATION ${PROBELINK_DOC_DIR}
          COMPONENT documentation)
else()
  install(FILES README.md LICENSE DESTINATION ${PROBELINK_DOC_DIR} COMPONENT documentation)
endif()

# find_package(probelink): the target probelink::probelink and probelink_LIBRARY.
configure_package_config_file(cmake/probelinkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/probelinkConfig.cmake
                              INSTALL_DESTINATION ${PROBELINK_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR PROBELINK_LIBRARY_DIR)
configure_file(cmake/probelinkConfigVersion.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/probelinkConfigVersion.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/probelinkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/probelinkConfigVersion.cmake
        DESTINATION ${PROBELINK_CMAKE_DIR} COMPONENT cmake_package)

if(NOT WIN32)
  # probelink.pc, relocatable: its prefix is found from where the file lies.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE ${pc_dir})
    set(PROBELINK_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH PROBELINK_PC_PREFIX /prefix/${pc_dir} /prefix)
    string(REGEX REPLACE "/$" "" PROBELINK_PC_PREFIX "\${pcfiledir}/${PROBELINK_PC_PREFIX}")
  endif()
  foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
      set(PROBELINK_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
      set(PROBELINK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(cmake/probelink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/probelink.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/probelink.pc DESTINATION ${pc_dir} COMPONENT development)
endif()

if(WIN32)
  # The DLL and the programs carry libstdc++, libgcc (GPL-3 with the GCC
  # Runtime Library Exception), winpthreads and the mingw-w64 runtime, linked
  # statically: their licences go with them. Debian's copyright files.
  set(PROBELINK_RUNTIME_LICENCES
      /usr/share/doc/gcc-mingw-w64-base/copyright:gcc-runtime-copyright.txt
      /usr/share/common-licenses/GPL-3:GPL-3.txt
      /usr/share/doc/mingw-w64-i686-dev/copyright:mingw-w64-copyright.txt)
  foreach(entry IN LISTS PROBELINK_RUNTIME_LICENCES)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 from)
    list(GET entry 1 to)
    if(EXISTS ${from})
      install(FILES ${from} DESTINATION licenses RENAME ${to} COMPONENT documentation)
    else()
      message(WARNING "${from} is missing: the packages will lack licenses/${to} (run scripts/setup-debian.sh)")
    endif()
  endforeach()
  install(FILES ${windows_docs}/licenses/README.txt DESTINATION licenses COMPONENT documentation)
endif()

# The release archive, made by cmake/release-archive.cmake (the target
# release_archive, or scripts/release.sh for both builds):
# probelink-VERSION-win32.zip or probelink-VERSION-linux-x86_64.tar.gz,
# binaries stripped, in PROBELINK_RELEASE_DIR. The Windows one leaves out the
# CMake package, which only the installed tree needs.
set(PROBELINK_RELEASE_DIR ${CMAKE_BINARY_DIR}/release CACHE PATH "Where the target release_archive writes the archive")
string(CONCAT archive_settings "set(ARCHIVE_NAME probelink-${PROJECT_VERSION}-${PROBELINK_PACKAGE_BUILD})\n"
       "set(ARCHIVE_OBJDUMP ${CMAKE_OBJDUMP})\n")
if(WIN32)
  string(APPEND archive_settings "set(ARCHIVE_FORMAT zip)\nset(ARCHIVE_COMPONENTS runtime development documentation)\n")
else()
  string(APPEND archive_settings
         "set(ARCHIVE_FORMAT tar.gz)\nset(ARCHIVE_COMPONENTS runtime development cmake_package documentation)\n")
endif()
# Both archives carry the Python package (python/) as a wheel in their
# python/ folder: pure Python (ctypes over the library), the same file in
# each. release-archive.cmake builds it offline with this Python, which needs
# pip, setuptools and wheel (Debian's python3 with scripts/setup-debian.sh's
# packages; found before one of PATH, which may lack them).
find_program(PROBELINK_WHEEL_PYTHON NAMES python3 HINTS /usr/bin
             DOC "The Python 3 that builds the release archives' wheel (with pip, setuptools and wheel)")
string(APPEND archive_settings "set(ARCHIVE_PYTHON ${PROBELINK_WHEEL_PYTHON})\n"
       "set(ARCHIVE_PYTHON_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/python)\n")
file(WRITE ${CMAKE_BINARY_DIR}/release-archive-settings.cmake "${archive_settings}")
add_custom_target(release_archive
                  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DOUT_DIR=${PROBELINK_RELEASE_DIR}
                          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/release-archive.cmake
                  VERBATIM)
# Everything the archive's components install, which the install step does
# not build: the library, the three programs and the generated dissector.
add_dependencies(release_archive probelink probelink_cli probelink_sim_program probelink_serve_program probelink_remote_usb
                 probelink_dissector)

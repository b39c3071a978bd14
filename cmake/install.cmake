# Install rules: the header, the library, a pkg-config file, a CMake package
# (find_package(mp4writer) gives mp4writer::mp4writer) and the program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MP4WRITER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mp4writer)

install(TARGETS mp4writer EXPORT mp4writerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/mp4writer.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT mp4writerTargets NAMESPACE mp4writer:: DESTINATION ${MP4WRITER_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mp4writerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mp4writerConfig.cmake INSTALL_DESTINATION ${MP4WRITER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mp4writerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mp4writerConfig.cmake
              ${PROJECT_BINARY_DIR}/mp4writerConfigVersion.cmake
  DESTINATION ${MP4WRITER_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so `cmake --install --prefix` works.
file(RELATIVE_PATH MP4WRITER_PC_TO_PREFIX
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" MP4WRITER_PC_TO_PREFIX "${MP4WRITER_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/mp4writer.pc.in ${PROJECT_BINARY_DIR}/mp4writer.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mp4writer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET mp4writer_cli)
  install(TARGETS mp4writer_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/mp4writer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The batch over several machines, on GNU parallel.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/mp4writer-batch DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/mp4writer-batch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/mp4writer.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME mp4writer)
endif()

# Into /usr or /usr/local, the dynamic linker's cache must learn of the new library
# before programs find it; another prefix (or a DESTDIR for packaging) is left alone.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  install(CODE [[
    if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
      find_program(MP4WRITER_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
      if(MP4WRITER_LDCONFIG)
        execute_process(COMMAND "${MP4WRITER_LDCONFIG}" RESULT_VARIABLE MP4WRITER_LDCONFIG_RESULT)
        if(NOT MP4WRITER_LDCONFIG_RESULT EQUAL 0)
          message(WARNING "ldconfig failed; run it as root before using the installed library")
        endif()
      endif()
    endif()
  ]])
endif()

# Installs into a temporary prefix and builds the README's host example against it.
if(MP4WRITER_BUILD_TESTS AND TARGET mp4writer_cli)
  add_test(NAME install_test
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_test PROPERTIES TIMEOUT 300)
endif()

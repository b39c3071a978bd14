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
endif()

# Installs into a temporary prefix and builds the README's host example against it.
if(MP4WRITER_BUILD_TESTS AND TARGET mp4writer_cli)
  add_test(NAME install_test
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_test PROPERTIES TIMEOUT 300)
endif()

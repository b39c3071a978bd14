# `cpack -G DEB` in a build folder makes mp4writer_<version>_amd64.deb from the install
# rules: the library, the header, the pkg-config and CMake files, the program, its man
# page and completion. Its dependencies are read off the binaries by dpkg-shlibdeps, so
# `apt install ./mp4writer_*.deb` brings in the FFmpeg and opencore-amr libraries it needs.
# scripts/build-deb.sh configures a build for /usr and runs it.
set(CPACK_PACKAGE_NAME mp4writer)
set(CPACK_PACKAGE_VENDOR "mp4writer")
set(CPACK_PACKAGE_CONTACT "mp4writer developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "writes MP4, MOV, 3GP and PSP video files from YUV pictures and PCM sound")
set(CPACK_PACKAGE_DESCRIPTION
  "A shared library with a plain C interface that encodes planar YUV pictures and\n16-bit PCM sound as MPEG-4 Visual or H.263 and AAC or AMR-NB, writes them as MP4,\nMOV, 3GP or PSP files and cuts 160x120 JPEG cover pictures; with the mp4writer\nprogram, which converts any file FFmpeg reads.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against this one depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Control files with the permissions dpkg expects (0644, scripts 0755).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

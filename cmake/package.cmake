# `cpack -G DEB` in a build folder makes mp4writer_<version>_amd64.deb from the install
# rules: the library, the header, the pkg-config and CMake files, the program, its man
# page and completion. Its dependencies are read off the binaries by dpkg-shlibdeps, so
# `apt install ./mp4writer_*.deb` brings in the FFmpeg and opencore-amr libraries it needs;
# libavfilter, which the program loads at run time, is named below.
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
# The program loads libavfilter itself when a source needs it, so dpkg-shlibdeps does
# not see it: the package names it as the installed libavfilter's shlibs file states it
# (e.g. "libavfilter8 (>= 7:5.1.9)"), else by that package's installed version.
if(MP4WRITER_BUILD_TOOLS)
  pkg_check_modules(MP4WRITER_DEB_AVFILTER QUIET libavfilter)
  string(REGEX MATCH "^[0-9]+" _avfilter_major "${MP4WRITER_DEB_AVFILTER_VERSION}")
  set(_avfilter_so "${MP4WRITER_DEB_AVFILTER_LIBDIR}/libavfilter.so.${_avfilter_major}")
  set(_avfilter_depends "")
  find_program(MP4WRITER_DPKG_QUERY dpkg-query)
  if(_avfilter_major AND MP4WRITER_DPKG_QUERY)
    execute_process(COMMAND ${MP4WRITER_DPKG_QUERY} -S "${_avfilter_so}"
      OUTPUT_VARIABLE _avfilter_owner ERROR_QUIET RESULT_VARIABLE _avfilter_found)
    string(REGEX MATCH "^[^:,]+" _avfilter_package "${_avfilter_owner}")
    if(_avfilter_found EQUAL 0 AND _avfilter_package)
      execute_process(COMMAND ${MP4WRITER_DPKG_QUERY} --control-show ${_avfilter_package} shlibs
        OUTPUT_VARIABLE _avfilter_shlibs ERROR_QUIET)
      if(_avfilter_shlibs MATCHES "(^|\n)libavfilter ${_avfilter_major} ([^\n]+)")
        string(STRIP "${CMAKE_MATCH_2}" _avfilter_depends)
      else()
        execute_process(COMMAND ${MP4WRITER_DPKG_QUERY} -W -f=\${Version} ${_avfilter_package}
          OUTPUT_VARIABLE _avfilter_version ERROR_QUIET)
        set(_avfilter_depends "${_avfilter_package} (>= ${_avfilter_version})")
      endif()
    endif()
  endif()
  if(NOT _avfilter_depends AND _avfilter_major)
    set(_avfilter_depends "libavfilter${_avfilter_major}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_avfilter_depends}")
endif()
# A shlibs file, so that packages built against this one depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Control files with the permissions dpkg expects (0644, scripts 0755).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

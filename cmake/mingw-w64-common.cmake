# Shared part of the mingw-w64 toolchain files: the caller sets MP4WRITER_MINGW_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and MP4WRITER_WINE (the wine loader that runs this architecture).
# The posix-thread flavour of the compilers: std::mutex and GoogleTest need it.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MP4WRITER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MP4WRITER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MP4WRITER_MINGW_TRIPLE}-windres)

# MP4WRITER_WINDOWS_DEPS: prefixes of the cross-built FFmpeg, opencore-amr and GoogleTest.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MP4WRITER_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${MP4WRITER_MINGW_TRIPLE} ${MP4WRITER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the cross-built .pc files, never the host's.
set(_mp4writer_pc_dirs "")
foreach(_prefix IN LISTS MP4WRITER_WINDOWS_DEPS)
  list(APPEND _mp4writer_pc_dirs ${_prefix}/lib/pkgconfig)
endforeach()
if(_mp4writer_pc_dirs)
  string(REPLACE ";" ":" _mp4writer_pc_dirs "${_mp4writer_pc_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_mp4writer_pc_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# CTest runs the test programs (and gtest_discover_tests lists them) under wine.
if(EXISTS ${MP4WRITER_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MP4WRITER_WINE})
endif()

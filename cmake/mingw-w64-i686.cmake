# Cross-compiling for 32-bit Windows with Debian's mingw-w64 and running the result under
# wine (wine32:i386, in a 32-bit prefix).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MP4WRITER_MINGW_TRIPLE i686-w64-mingw32)
if(NOT MP4WRITER_WINE)
  set(MP4WRITER_WINE /usr/lib/wine/wine)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

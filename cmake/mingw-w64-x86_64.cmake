# Cross-compiling for 64-bit Windows with Debian's mingw-w64 and running the result under wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MP4WRITER_MINGW_TRIPLE x86_64-w64-mingw32)
# Debian keeps the 64-bit loader off PATH.
if(NOT MP4WRITER_WINE)
  set(MP4WRITER_WINE /usr/lib/wine/wine64)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# The parts of mp4writer.dll that Windows developers look for, included for WIN32 builds
# once the mp4writer and mp4writer_objects targets exist.

# The imports (bcrypt, condition variables, slim locks, one-time initialisation) need
# Vista; the DLL is meant for Windows 7 (6.1) and later, and its PE header says so.
set(MP4WRITER_WINDOWS_VERSION_MAJOR 6)
set(MP4WRITER_WINDOWS_VERSION_MINOR 1)
target_compile_definitions(mp4writer_objects PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601)
set(_mp4writer_version ${MP4WRITER_WINDOWS_VERSION_MAJOR}.${MP4WRITER_WINDOWS_VERSION_MINOR})
target_link_options(mp4writer PRIVATE
  -Wl,--major-subsystem-version,${MP4WRITER_WINDOWS_VERSION_MAJOR}
  -Wl,--minor-subsystem-version,${MP4WRITER_WINDOWS_VERSION_MINOR}
  -Wl,--major-os-version,${MP4WRITER_WINDOWS_VERSION_MAJOR}
  -Wl,--minor-os-version,${MP4WRITER_WINDOWS_VERSION_MINOR})

# 32-bit callers (MSVC code among them) may enter with the stack aligned to 4 bytes only,
# while FFmpeg's code, built with gcc, relies on 16: the library's own functions realign
# the stack on entry where they need to, which the exports, the first frames, always do.
# Doubles are computed in SSE2 registers, as on x64 (and as MSVC's default /arch:SSE2 does):
# x87's wider intermediates change the rate conversion's picture counts.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_options(mp4writer_objects PRIVATE -mincoming-stack-boundary=2 -msse2 -mfpmath=sse)
  set(_mp4writer_dlltool_machine i386)
else()
  set(_mp4writer_dlltool_machine i386:x86-64)
endif()

# Windows debuggers (Visual Studio, WinDbg) read symbols from a PDB: GNU ld writes
# mp4writer.pdb beside the DLL and names it, with its GUID and age, in the DLL's debug
# directory. gcc writes no CodeView, so the PDB holds the public symbols (every function's
# name and address); line-level debugging stays with the DWARF in mp4writer.dll.debug.
# The hardening flags security scanners look for: relocatable (with high-entropy addresses
# on x64), no-execute data, and on x86, where handlers would sit in a SafeSEH table, the
# flag that says there are none: GCC's exceptions unwind through DWARF tables and the
# DLL registers no structured exception handler.
target_link_options(mp4writer PRIVATE -Wl,--pdb=mp4writer.pdb -Wl,--dynamicbase -Wl,--nxcompat)
# libgcc's and libstdc++'s one-time initialisation takes the DLL's own pthread_once
# (src/platform/dll_main.cpp), which gives a host's thread no winpthreads state.
target_link_options(mp4writer PRIVATE -Wl,--wrap=pthread_once)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(mp4writer PRIVATE -Wl,--no-seh)
else()
  target_link_options(mp4writer PRIVATE -Wl,--high-entropy-va)
endif()
set_property(TARGET mp4writer APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${PROJECT_BINARY_DIR}/mp4writer.pdb)

# File and product version, names and description, as Explorer's properties show them.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/src/platform/version.rc.in
               ${PROJECT_BINARY_DIR}/version.rc @ONLY)
target_sources(mp4writer PRIVATE ${PROJECT_BINARY_DIR}/version.rc)

# GNU ld's import library (libmp4writer.dll.a) is for MinGW. MSVC's linkers want the short
# import format, made here from the .def: msvc/mp4writer.lib.
find_program(MP4WRITER_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(MP4WRITER_DLLTOOL)
  set(MP4WRITER_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/msvc/mp4writer.lib)
  add_custom_command(OUTPUT ${MP4WRITER_MSVC_IMPORT_LIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc
    COMMAND ${MP4WRITER_DLLTOOL} -m ${_mp4writer_dlltool_machine}
            -d ${PROJECT_SOURCE_DIR}/src/platform/mp4writer.def -l ${MP4WRITER_MSVC_IMPORT_LIB}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/mp4writer.def
    COMMENT "MSVC import library msvc/mp4writer.lib")
  add_custom_target(mp4writer_msvc_import_lib ALL DEPENDS ${MP4WRITER_MSVC_IMPORT_LIB})
else()
  message(WARNING "llvm-dlltool not found: no MSVC import library")
endif()

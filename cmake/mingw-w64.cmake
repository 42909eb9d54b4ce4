# Cross-builds the Windows program with MinGW-w64 (the posix-thread
# compilers: the test framework needs std::mutex) and runs what it builds
# under Wine.  64-bit by default; a toolchain file that sets
# ROMCONV_MINGW_PROCESSOR first (mingw-w64-i686.cmake) picks another width.
if(NOT ROMCONV_MINGW_PROCESSOR)
    set(ROMCONV_MINGW_PROCESSOR x86_64)
endif()
set(mingw_target ${ROMCONV_MINGW_PROCESSOR}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ROMCONV_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${mingw_target}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_target}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_target}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no runtime DLLs beyond what every Windows has, with no
# link time stamp in it, so that the same sources give the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

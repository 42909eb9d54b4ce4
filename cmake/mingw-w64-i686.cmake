# The 32-bit Windows build: it runs on 32-bit Windows, and on Windows on ARM,
# which emulates 32-bit x86 only.
set(ROMCONV_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

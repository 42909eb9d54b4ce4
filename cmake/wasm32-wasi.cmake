# Cross-builds the program as one WebAssembly module, romconv.wasm, for
# WASI (preview 1) with Debian's clang-14 and its WASI C library (wasi-libc)
# and C++ library (libc++-14-dev-wasm32, libc++abi-14-dev-wasm32,
# libclang-rt-14-dev-wasm32), and runs what it builds under Node.js through
# node/run.js, which gives the program the current folder and nothing else.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_STRIP llvm-strip-14)

# The libraries are found in /usr/lib/wasm32-wasi.  The headers are named
# one by one: without -nostdlibinc clang-14 also searches the host's
# /usr/include, and the host's headers would be taken for the target's.
set(CMAKE_SYSROOT /usr)
set(wasi_includes "-nostdlibinc -isystem /usr/include/wasm32-wasi/c++/v1 -isystem /usr/include/wasm32-wasi")
set(CMAKE_C_FLAGS_INIT "${wasi_includes}")
set(CMAKE_CXX_FLAGS_INIT "${wasi_includes}")
# The link, which takes the same flags, has no use for -nostdlibinc.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wno-unused-command-line-argument)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Node's own warning that WASI is experimental would land on the program's
# standard error.
set(CMAKE_CROSSCOMPILING_EMULATOR node --no-warnings ${CMAKE_CURRENT_LIST_DIR}/../node/run.js)

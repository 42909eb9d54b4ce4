# The WebAssembly System Interface: no operating system of its own, so no
# shared libraries; a program is one .wasm module that a runtime starts.
include(Platform/Generic)
set(CMAKE_EXECUTABLE_SUFFIX .wasm)
set(WASI 1)

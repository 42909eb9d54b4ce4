#!/usr/bin/env bash
# The style and static checks, as CI runs them: clang-format, cppcheck and
# clang-tidy (.clang-tidy) on the program, the fuzz target and the test
# helper.  clang-tidy takes its compile commands from the fuzz build, which
# this configures in build-fuzz.  Stops on the first check that fails.
#
#   bash tools/static_checks.sh
#
# Needs clang, clang-format, clang-tidy and cppcheck.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=(converter/main.cpp converter/line_input.cpp converter/hex_records.cpp converter/file_io.cpp
         converter/file_io_posix.cpp converter/process_posix.cpp converter/path_walk_posix.cpp
         converter/console.cpp
         converter/console_posix.cpp
         fuzz/fuzz_conversion.cpp)
echo "== no pipe into grep -q"
# Under pipefail a writer piped into grep -q dies of SIGPIPE whenever grep
# finds its line before the writer is done, and the pipeline then fails by
# chance: a writer's output is tested from a variable or a here-string.
if grep -n -E '\|[[:space:]]*grep[[:space:]][^|]*(-[A-Za-z]*q|--quiet)' \
        .ci/run release/*.sh bench/*.sh tools/*.sh web/*.sh tests/*.sh; then
    echo "a pipe into grep -q, which fails by chance under pipefail"
    exit 1
fi
echo "== clang-format"
clang-format --dry-run -Werror converter/*.cpp converter/*.h fuzz/*.cpp tests/*.cpp
echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
         --std=c++20 --quiet -I converter "${sources[@]}" converter/file_io_win32.cpp converter/process_wasi.cpp \
         converter/path_walk_wasi.cpp \
         converter/console_win32.cpp \
         tests/failing_close.cpp tests/hold_file.cpp tests/freeze_at.cpp

echo "== clang-tidy"
cmake --preset fuzz >/dev/null
clang-tidy -p build-fuzz --quiet "${sources[@]}" 2>/dev/null
echo "== the static checks found nothing"

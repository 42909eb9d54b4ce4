#!/usr/bin/env bash
# The Linux tarballs, x86-64 and aarch64: their programs linked statically,
# so that they run on any Linux of their machine.  Tried unpacked: their
# files, a static program for the right machine that converts the example
# (the aarch64 one under qemu), and the manual page rendered.
#   bash release/tarball.sh build | try [FOLDER]
source "$(dirname "$0")/common.sh"

build() {
    build_package linux "$tarball" -DROMCONV_STATIC=ON
    build_package linux-aarch64 "$tarball_arm64" -DROMCONV_STATIC=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
}

# Tries a tarball: the folder it is in, its name, the machine its program is
# for (uname -m's word), then the command, if any, that runs such a program
# here.
try_tarball() {
    local from=$1 tarball=$2 processor=$3
    shift 3
    step "try $tarball"
    local unpacked=$scratch/${tarball%.tar.gz}
    mkdir "$unpacked"
    tar -xzf "$from/$tarball" -C "$unpacked"
    local folder=$unpacked/${tarball%.tar.gz}
    [ "$(ls -A "$unpacked")" = "${tarball%.tar.gz}" ] || fail "$tarball holds more than its one folder"
    check_files "$tarball" "$folder" bin/romconv share/man/man1/romconv.1 share/doc/romconv/README.md \
        share/doc/romconv/LICENSE "${example_files[@]/#/share/doc/romconv/}"
    check_documented "$tarball" "$folder/share/doc/romconv" "$folder/share/man/man1/romconv.1" \
        PREFIX/share/doc/romconv
    check_static "$tarball: bin/romconv" "$folder/bin/romconv"
    check_machine "$tarball: bin/romconv" "$folder/bin/romconv" "$(machine_of "$processor")"
    check_no_build_path "$tarball: bin/romconv" "$folder/bin/romconv"
    convert_example "$tarball: ${*:+$* }bin/romconv" "$@" "$folder/bin/romconv"
    check_man "$tarball: man -l share/man/man1/romconv.1" -l "$folder/share/man/man1/romconv.1"
}

try() {
    try_tarball "$1" "$tarball" x86_64
    try_tarball "$1" "$tarball_arm64" aarch64 qemu-aarch64-static
}

run_family "$@"

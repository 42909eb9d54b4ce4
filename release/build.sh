#!/usr/bin/env bash
# Makes a release: builds every package from a clean build folder of its
# own into dist/, writes dist/SHA256SUMS, then tries each package the way a
# person would, in fresh temporary folders.  Stops loudly on the first thing
# wrong.  Run from anywhere as `bash release/build.sh`.
#
# Each package family has its script here, which builds its packages and
# tries them (`bash release/FAMILY.sh build | try [FOLDER]`); what they
# share is release/common.sh.  release/check_tries.sh shows that each try
# fails a package broken in the way it is there to catch.
source "$(dirname "$0")/common.sh"
check_tools

rm -rf dist build-release
mkdir -p dist build-release
# The page is made from the npm package's romconv.wasm, so it comes after
# it; SHA256SUMS, of them all, last, and tried first.
for family in tarball deb windows rpm npm web checksums; do
    bash release/"$family".sh build
done

step "the files the README names"
check_documented "this clone" "$top"

for family in checksums tarball windows deb rpm npm web; do
    bash release/"$family".sh try
done

step "release $version: every package built and tried"
cat dist/SHA256SUMS

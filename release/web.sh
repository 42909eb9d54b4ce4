#!/usr/bin/env bash
# The web page: romconv.wasm and everything that runs it in one HTML file,
# made by web/build.sh from the npm package's romconv.wasm, as stripped for
# it.  Tried in Chromium, WebKitGTK and Firefox ESR, headless, opened from
# file:// as a person opens it: every case of web/test_page.py in each, the
# example among them (its saved Romfile.HEX must be
# examples/Romfile.HEX.expected), each compared with the x86-64 tarball's
# program on the same bytes, the page holding that romconv.wasm byte for
# byte and making no request.  Every engine is tried, even after one failed
# the page; the try fails after the last, naming each that failed it.
#   bash release/web.sh build | try [FOLDER]
# Both read the npm package, and the try the tarball, from the same folder.
source "$(dirname "$0")/common.sh"

# Puts the romconv.wasm of the npm package in a folder into the scratch
# folder, and says where.
npm_wasm() {
    [ -f "$1/$npm_package" ] || fail "no $npm_package in $1, whose romconv.wasm the page holds"
    mkdir -p "$scratch/npm"
    tar -xzf "$1/$npm_package" -C "$scratch/npm" package/romconv.wasm
    echo "$scratch/npm/package/romconv.wasm"
}

# Makes the page from a romconv.wasm.
make_web_page() {
    local wasm=$1
    [ -f "$wasm" ] || fail "no romconv.wasm at $wasm for the page"
    step "build $web_page"
    mkdir -p build-release dist
    logged build-release/web.log bash web/build.sh "$wasm" "dist/$web_page"
}

build() {
    make_web_page "$(npm_wasm dist)"
}

try() {
    local from=$1 wasm
    wasm=$(npm_wasm "$from")
    [ -f "$from/$tarball" ] || fail "no $tarball in $from, whose program the page is compared with"
    tar -xzf "$from/$tarball" -C "$scratch" "${tarball%.tar.gz}/bin/romconv"
    # An engine that fails the page does not stop the others: each is tried,
    # and says for itself, its log shown, whether the page works there.
    local engine failed=()
    for engine in chromium webkit firefox; do
        step "try $web_page in $engine, headless"
        # logged exits on a failure: in a subshell, that ends this engine's try only.
        if (logged "$scratch/web-$engine.log" /usr/bin/python3 web/test_page.py --engine "$engine" --wasm "$wasm" \
                "$from/$web_page" "$scratch/${tarball%.tar.gz}/bin/romconv"); then
            echo "   converts in $engine as the program does, holds $(basename "$wasm") byte for byte, fetches nothing"
        else
            echo "   FAILED in $engine, whose log is above" >&2
            failed+=("$engine")
        fi
    done
    [ "${#failed[@]}" -eq 0 ] || fail "$web_page fails in ${failed[*]}"
}

run_family "$@"

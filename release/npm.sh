#!/usr/bin/env bash
# The npm package: romconv.wasm, built for WASI and stripped, with the
# scripts that start it under Node.js and its package.json, packed by npm
# pack, which gives every file in it one fixed time and owner.  Tried: its
# files, their time and owner, its package.json; npx romconv in the
# unpacked package, then npm install -g into a throwaway prefix and the
# whole end-to-end suite through the command installed.
#   bash release/npm.sh build | try [FOLDER]
source "$(dirname "$0")/common.sh"

build() {
    step "build $npm_package"
    local dir=build-release/wasi
    rm -rf "$dir"
    mkdir -p "$dir" dist
    logged "$dir.log" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DROMCONV_RELEASE=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
    logged "$dir.log" cmake --build "$dir" -j "$(nproc)"
    logged "$dir.log" cmake --install "$dir" --strip --prefix "$top/$dir/package"
    (cd "$dir/package" && logged "$top/$dir.log" npm pack --pack-destination "$top/dist")
    [ -f "dist/$npm_package" ] || fail "npm pack made no $npm_package"
}

try() {
    local from=$1
    step "try $npm_package"
    local unpacked=$scratch/npm-package
    mkdir "$unpacked"
    tar -xzf "$from/$npm_package" -C "$unpacked"
    local folder=$unpacked/package
    [ "$(ls -A "$unpacked")" = package ] || fail "$npm_package holds more than its one folder, package/"
    check_files "$npm_package" "$folder" package.json romconv.js run.js romconv.wasm README.md LICENSE \
        "${example_files[@]}"
    check_documented "$npm_package" "$folder"
    # What npm pack stores of every file: one fixed time, owner 0/0.
    local stamps
    stamps=$(tar --numeric-owner -tvzf "$from/$npm_package" | awk '{print $2, $4, $5}' | sort -u)
    [ "$(wc -l <<<"$stamps")" = 1 ] && [ "${stamps%% *}" = 0/0 ] ||
        fail "$npm_package does not give every file one owner, 0/0, and one time: $stamps"
    # Its package.json: ours, the project's version, the one command, the
    # Node.js it was tested with, and nothing that npm would fetch or run on
    # install.
    node - "$folder/package.json" "$version" <<'JS' || fail "$npm_package: its package.json is not as it should be"
const [file, version] = process.argv.slice(2);
const p = JSON.parse(require('node:fs').readFileSync(file, 'utf8'));
const want = { name: 'romconv', version, license: 'MIT', bin: { romconv: 'romconv.js' } };
let ok = true;
for (const [key, value] of Object.entries(want)) {
    if (JSON.stringify(p[key]) !== JSON.stringify(value)) {
        console.error(`${key} is ${JSON.stringify(p[key])}, not ${JSON.stringify(value)}`);
        ok = false;
    }
}
if (!/^>=\d+\.\d+\.\d+$/.test(p.engines?.node ?? '')) {
    console.error(`engines.node is ${p.engines?.node}`);
    ok = false;
}
for (const key of ['dependencies', 'optionalDependencies', 'peerDependencies', 'bundleDependencies',
                   'scripts', 'gypfile']) {
    if (key in p) {
        console.error(`it has ${key}`);
        ok = false;
    }
}
process.exit(ok ? 0 : 1);
JS
    [ "$(head -c 4 "$folder/romconv.wasm" | od -An -tx1 | tr -d ' ')" = 0061736d ] ||
        fail "$npm_package: romconv.wasm is not a WebAssembly module"
    check_no_build_path "$npm_package: romconv.wasm" "$folder/romconv.wasm"

    # Unpacked, as a person tries it first: npx romconv in its examples/,
    # which the package's own package.json answers, npm kept off the
    # registry.
    (cd "$folder/examples" && npx --offline romconv >"$scratch/npx.out") ||
        fail "$npm_package: npx romconv failed in package/examples"
    printf 'Romfile.COE converted to Romfile.HEX \r\n' | cmp -s - "$scratch/npx.out" ||
        fail "$npm_package: npx romconv said $(od -c "$scratch/npx.out" | head -3)"
    cmp -s "$listing" "$folder/examples/Romfile.HEX" ||
        fail "$npm_package: npx romconv wrote another listing than examples/Romfile.HEX.expected"
    echo "   npx romconv in the unpacked package's examples/ converts the example"

    step "install $npm_package with npm install -g into a throwaway prefix"
    local prefix=$scratch/npm-prefix
    logged "$scratch/npm.log" npm install -g --prefix "$prefix" "$from/$npm_package"
    [ "$(PATH=$prefix/bin:$PATH command -v romconv)" = "$prefix/bin/romconv" ] ||
        fail "npm install -g put no romconv in $prefix/bin"
    convert_example "romconv from npm install -g" env PATH="$prefix/bin:$PATH" romconv
    # The whole end-to-end suite through the installed command, the listing
    # and the messages byte for byte those of the native program: the
    # warning, the input too short and an old listing replaced among them.
    # (The hidden old listing is one of Windows' files alone, which the suite
    # makes under Wine.)  The user nobody, whom the permission cases run it
    # as, must reach it.
    chmod a+x "$scratch"
    logged "$scratch/npm-suite.log" env ROMCONV_TEST_WASI=1 python3 tests/end_to_end.py "$prefix/bin/romconv"
    echo "   the end-to-end tests pass through romconv from npm install -g" \
         "($(grep -c '\.\.\. skipped' "$scratch/npm-suite.log") skipped)"
}

run_family "$@"

#!/usr/bin/env bash
# Makes a release: builds every package from a clean build folder of its
# own into dist/, writes dist/SHA256SUMS, then tries each package the way a
# person would, in fresh temporary folders.  Stops loudly on the first thing
# wrong.  Run from anywhere as `bash release/build.sh`.
#
# The .deb is installed for real (apt-get install, then removed again) only
# when CI=true and running as root; anywhere else it is unpacked with
# dpkg-deb -x and run from there, and the system is left alone.  The ARM64
# programs run under qemu; the RPMs are installed into a throwaway root
# (as root; anyone else unpacks them with rpm2cpio).  The npm package is
# installed with npm into a throwaway prefix and run from there under Node.js.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

umask 022
export LC_ALL=C.UTF-8 TZ=UTC
fail() {
    echo "release: FAILED: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# --- what the release needs ----------------------------------------------
for tool in git cmake cpack g++ x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix \
            x86_64-w64-mingw32-windres i686-w64-mingw32-windres wine wineserver setarch \
            dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian man unzip sha256sum gzip readelf \
            strings wrestool python3 \
            aarch64-linux-gnu-g++ aarch64-linux-gnu-strip qemu-aarch64-static \
            rpmbuild rpm rpm2cpio cpio rpmlint \
            clang++-14 wasm-ld-14 llvm-strip-14 node npm esbuild chromium chromedriver; do
    command -v "$tool" >/dev/null || fail "$tool is missing (DEVELOPING.md, Releasing, names the packages)"
done
# The page is tried in Chromium through Debian's Selenium.
/usr/bin/python3 -c 'import selenium' 2>/dev/null ||
    fail "python3-selenium is missing (DEVELOPING.md, Releasing, names the packages)"
# dpkg-shlibdeps works out the arm64 .deb's Depends from the arm64 C library.
dpkg -s libc6:arm64 >/dev/null 2>&1 || fail "libc6:arm64 is missing (DEVELOPING.md, Releasing, says how to add it)"
# romconv.wasm is built against Debian's WASI C and C++ libraries.
for pkg in wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32; do
    dpkg -s "$pkg" >/dev/null 2>&1 || fail "$pkg is missing (DEVELOPING.md, Releasing, names the packages)"
done

version=$(sed -n 's/^project(romconv VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
# Every time stamp in the packages is the commit's, so that two builds of
# the same commit give the same bytes.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || fail "not a git checkout: no commit time"
export SOURCE_DATE_EPOCH

deb=romconv_${version}_amd64.deb
tarball=romconv-${version}-linux-x86_64.tar.gz
zip64=romconv-${version}-windows-x86_64.zip
zip32=romconv-${version}-windows-x86.zip
tarball_arm64=romconv-${version}-linux-aarch64.tar.gz
deb_arm64=romconv_${version}_arm64.deb
rpm_x86_64=romconv-${version}-1.x86_64.rpm
rpm_aarch64=romconv-${version}-1.aarch64.rpm
npm_package=romconv-${version}.tgz
packages=("$zip64" "$zip32" "$tarball" "$deb" "$tarball_arm64" "$deb_arm64" "$rpm_x86_64" "$rpm_aarch64"
          "$npm_package")
web_page=romconv-${version}-web.html

scratch=$(mktemp -d)
installed_here=no
# npm keeps its cache in this run's scratch folder, and neither looks for a
# newer npm nor asks for funding or an audit.
export npm_config_cache=$scratch/npm-cache npm_config_update_notifier=false npm_config_fund=false \
    npm_config_audit=false
cleanup() {
    if [ "$installed_here" = yes ]; then
        echo "release: removing the romconv package installed by this run" >&2
        DEBIAN_FRONTEND=noninteractive apt-get purge -y romconv >/dev/null 2>&1 || true
    fi
    if [ -d "$scratch/wine-prefix" ]; then
        WINEPREFIX=$scratch/wine-prefix sh "$top/tests/wine_server.sh" stop
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# Runs a command with its output in a log that is shown only when it fails.
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

# --- build ---------------------------------------------------------------
# Builds one package: a clean build folder, configure, build, cpack, and
# the package moved into dist/.
build_package() {
    local name=$1 file=$2
    shift 2
    local dir=build-release/$name
    step "build $file"
    rm -rf "$dir"
    mkdir -p "$dir"
    logged "$dir.log" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DROMCONV_RELEASE=ON "$@"
    logged "$dir.log" cmake --build "$dir" -j "$(nproc)"
    logged "$dir.log" cpack --config "$dir/CPackConfig.cmake" -B "$top/$dir/package"
    [ -f "$dir/package/$file" ] || fail "cpack made no $file"
    mv "$dir/package/$file" dist/
}

rm -rf dist build-release
mkdir -p dist build-release

build_package linux "$tarball" -DROMCONV_STATIC=ON
# The .deb is built as Debian builds its packages: with dpkg-buildflags'
# flags (hardening included), linked dynamically, stripped by CPack.
build_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CXXFLAGS="$(build_flags CXXFLAGS) $(build_flags CPPFLAGS)" LDFLAGS=$(build_flags LDFLAGS) \
    build_package deb "$deb" -DROMCONV_STATIC=OFF -DROMCONV_DEBIAN=ON
build_package windows-x86_64 "$zip64" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
build_package windows-x86 "$zip32" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
arm64=-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
build_package linux-aarch64 "$tarball_arm64" -DROMCONV_STATIC=ON "$arm64"
# The same for arm64: dpkg's tools work for the architecture that
# DEB_HOST_ARCH names.
(
    export DEB_HOST_ARCH=arm64
    CXXFLAGS="$(build_flags CXXFLAGS) $(build_flags CPPFLAGS)" LDFLAGS=$(build_flags LDFLAGS) \
        build_package deb-arm64 "$deb_arm64" -DROMCONV_STATIC=OFF -DROMCONV_DEBIAN=ON "$arm64"
)
# The RPMs' programs are linked statically: they run on any glibc, RHEL 8's
# 2.28 included, where one linked here dynamically would need 2.34.
build_package rpm-x86_64 "$rpm_x86_64" -DROMCONV_STATIC=ON -DROMCONV_RPM=ON
build_package rpm-aarch64 "$rpm_aarch64" -DROMCONV_STATIC=ON -DROMCONV_RPM=ON "$arm64"
# The npm package: romconv.wasm, stripped, installed with the scripts that
# start it and its package.json into the folder that npm packs.  npm pack
# gives every file in it one fixed time and owner.
step "build $npm_package"
dir=build-release/wasi
logged "$dir.log" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DROMCONV_RELEASE=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
logged "$dir.log" cmake --build "$dir" -j "$(nproc)"
logged "$dir.log" cmake --install "$dir" --strip --prefix "$top/$dir/package"
(cd "$dir/package" && logged "$top/$dir.log" npm pack --pack-destination "$top/dist")
[ -f "dist/$npm_package" ] || fail "npm pack made no $npm_package"

# The page: romconv.wasm and everything that runs it in one HTML file, made
# from the romconv.wasm given, then tried in headless Chromium, opened from
# file:// as a person opens it: every case of web/test_page.py, the example
# among them (its saved Romfile.HEX must be examples/Romfile.HEX.expected),
# each compared with the linux tarball's program on the same bytes, with no
# request made.  The page joins the packages, and so SHA256SUMS.
make_web_page() {
    local wasm=$1
    [ -f "$wasm" ] || fail "no romconv.wasm at $wasm for the page"
    step "build $web_page"
    logged build-release/web.log bash web/build.sh "$wasm" "dist/$web_page"
    step "try $web_page in headless Chromium"
    logged build-release/web.log /usr/bin/python3 web/test_page.py --wasm "$wasm" "dist/$web_page" \
        "$top/build-release/linux/romconv"
    echo "   converts in Chromium as the program does, holds $(basename "$wasm") byte for byte, fetches nothing"
    packages+=("$web_page")
}
# The page holds the npm package's romconv.wasm, as stripped for it.
make_web_page "$top/build-release/wasi/package/romconv.wasm"

step "SHA256SUMS"
(cd dist && sha256sum -- "${packages[@]}" >SHA256SUMS && sha256sum -c SHA256SUMS)
expected=$(printf '%s\n' SHA256SUMS "${packages[@]}" | sort)
[ "$(ls -A dist | sort)" = "$expected" ] || fail "dist/ does not hold exactly: $expected"

# --- checks shared by the tries --------------------------------------------
example=$top/examples/Romfile.COE
listing=$top/examples/Romfile.HEX.expected
# What every package holds in examples/, beside its README.
example_files=(examples/Romfile.COE examples/Romfile.HEX.expected examples/verilog/rom.v
               examples/verilog/rom_tb.v examples/vhdl/rom.vhd examples/vhdl/rom_tb.vhd)

# Runs a command (the program, as a person would start it) in a fresh folder
# holding only the example, and checks what it says, its exit status and
# the listing it leaves.
convert_example() {
    local what=$1
    shift
    local work
    work=$(mktemp -d "$scratch/run.XXXXXX")
    cp "$example" "$work/Romfile.COE"
    local status=0
    (cd "$work" && "$@" >"$work/stdout") || status=$?
    [ "$status" -eq 0 ] || fail "$what: exit status $status on the example"
    printf 'Romfile.COE converted to Romfile.HEX \r\n' | cmp -s - "$work/stdout" ||
        fail "$what: said $(od -c "$work/stdout" | head -3)"
    cmp -s "$listing" "$work/Romfile.HEX" || fail "$what: Romfile.HEX differs from examples/Romfile.HEX.expected"
    [ "$(ls -A "$work" | sort | tr '\n' ' ')" = "Romfile.COE Romfile.HEX stdout " ] ||
        fail "$what: left other files behind: $(ls -A "$work")"
    echo "   $what converts the example"
}

# Checks that a manual page (man's arguments) renders without a warning,
# and is ours.
check_man() {
    local what=$1
    shift
    local out=$scratch/man.out err=$scratch/man.err
    MANWIDTH=80 man --warnings "$@" >"$out" 2>"$err" </dev/null || fail "$what: man failed: $(cat "$err")"
    [ ! -s "$err" ] || fail "$what: man warns: $(cat "$err")"
    grep -q "romconv $version" "$out" || fail "$what: the page does not show romconv $version"
    grep -q "FEJL! UDFIL KUNNE IKKE SKRIVES" "$out" || fail "$what: the page lacks its diagnostics"
    echo "   $what renders"
}

# Checks that a folder holds exactly the files named (paths relative to it).
check_files() {
    local what=$1 dir=$2
    shift 2
    local have want
    have=$(cd "$dir" && find . -type f | sed 's|^\./||' | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$have" = "$want" ] || fail "$what holds
$have
and not
$want"
}

# No path of this checkout may end up inside a program.
check_no_build_path() {
    if grep -a -q -F "$top" "$2"; then
        fail "$1 holds the build path $top"
    fi
}

# --- what the documents name ------------------------------------------------
# The files that the README and the manual page name, as paths from the
# folder that holds the README (the package's own folder in a zip, its
# share/doc/romconv otherwise).  The same paths hold in a clone.
documented=(README.md examples/ examples/verilog/ examples/vhdl/ "${example_files[@]}")

# The examples/ paths that a text names.
named_examples() { grep -o 'examples/[A-Za-z0-9_./-]*' | sed 's/[.]$//' | sort -u; }

# Checks that a package holds every file on the list above in doc, the
# folder of its README; given its manual page, that every path the page
# names in the documentation folder starts as the page should write that
# folder (doc_as_named) and is there.  A path in examples/ that the README
# or the page names but the list lacks fails too, so that the list keeps up
# with the documents.
check_documented() {
    local what=$1 doc=$2 manual=${3:-} doc_as_named=${4:-}
    local path named
    for path in "${documented[@]}"; do
        [ -e "$doc/$path" ] || fail "$what: no $path beside its README"
    done
    named=$(named_examples <"$doc/README.md")
    if [ -n "$manual" ]; then
        local page=$scratch/page.txt
        MANWIDTH=200 man -l "$manual" >"$page" 2>/dev/null
        while read -r path; do
            case $path in
            "$doc_as_named"/*) [ -e "$doc/${path#"$doc_as_named"/}" ] ||
                fail "$what: its manual page names $path, which it does not hold" ;;
            *) fail "$what: its manual page names $path, not in $doc_as_named" ;;
            esac
        done < <(grep -o '[^ ]*share/doc/romconv[^ ]*' "$page" | sed 's/[.,;:]$//' | sort -u)
        named=$(printf '%s\n' "$named" "$(named_examples <"$page")" | sort -u)
    fi
    while read -r path; do
        [ -n "$path" ] || continue
        printf '%s\n' "${documented[@]}" | grep -q -x -F "$path" ||
            fail "$what: its README or manual page names $path, which the list in release/build.sh lacks"
    done <<<"$named"
    echo "   $what holds every file named in its README${manual:+ and manual page}"
}

step "the files the README names"
check_documented "this clone" "$top"

# Checks that a program is one for the machine named, as readelf names it
# (Advanced Micro Devices X86-64, AArch64).
check_machine() {
    local machine
    machine=$(readelf -h "$2" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = "$3" ] || fail "$1 is a program for $machine, not $3"
}

# readelf's name for the machine that uname -m's word names.
machine_of() {
    case $1 in
        x86_64) echo "Advanced Micro Devices X86-64" ;;
        aarch64) echo AArch64 ;;
        *) fail "no machine known for $1" ;;
    esac
}

# Checks that a program, named first, is linked statically: it names no
# dynamic loader.
check_static() {
    if readelf -l "$2" | grep -q 'INTERP'; then
        fail "$1 is not linked statically"
    fi
}

# Checks that a program, named first, is stripped: no symbol table is left.
check_stripped() {
    if readelf -S "$2" | grep -q -F .symtab; then
        fail "$1 is not stripped"
    fi
}

# --- the tarballs ----------------------------------------------------------
# Tries a tarball: its name, the machine its program is for (uname -m's
# word), then the command, if any, that runs such a program here.
try_tarball() {
    local tarball=$1 processor=$2
    shift 2
    step "try $tarball"
    local unpacked=$scratch/${tarball%.tar.gz}
    mkdir "$unpacked"
    tar -xzf "dist/$tarball" -C "$unpacked"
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

try_tarball "$tarball" x86_64
try_tarball "$tarball_arm64" aarch64 qemu-aarch64-static

# --- the Windows zips, under Wine --------------------------------------------
# A Wine prefix of this run's own, made fresh by the tests' own set-up; Wine
# is always started under setarch -R (without it, about one start in 2,000
# dies in Wine's loader).
export WINEPREFIX=$scratch/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
step "Wine prefix"
sh tests/wine_server.sh start || fail "could not make a Wine prefix and start its server"

# Reads a manifest on standard input as XML and says what is wrong with it,
# if anything, and fails: one requestedExecutionLevel, where Windows looks
# for it, that asks for asInvoker and no UI access (Windows refuses to start
# an unsigned program that asks for it from an ordinary folder), and the
# supportedOS Ids of exactly Windows Vista, 7, 8, 8.1 and 10/11.
manifest_check=$(cat <<'EOF'
import sys
import xml.etree.ElementTree as ET

ASM = "{urn:schemas-microsoft-com:asm.v1}"
TRUST = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def wrong(why):
    print(why)
    sys.exit(1)


def named(root, name):
    return [e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == name]


try:
    root = ET.fromstring(sys.stdin.buffer.read())
except ET.ParseError as error:
    wrong("is not well-formed XML (%s)" % error)
if root.tag != ASM + "assembly":
    wrong("is not an assembly: its root is %s" % root.tag)
levels = root.findall(TRUST + "trustInfo/" + TRUST + "security/" + TRUST +
                      "requestedPrivileges/" + TRUST + "requestedExecutionLevel")
if len(levels) != 1 or len(named(root, "requestedExecutionLevel")) != 1:
    wrong("does not have one requestedExecutionLevel, in trustInfo/security/requestedPrivileges")
level = levels[0].attrib
if level.get("level") != "asInvoker":
    wrong("asks for level=%r, not asInvoker" % level.get("level"))
if level.get("uiAccess", "false") != "false":
    wrong("asks for uiAccess=%r, not false" % level.get("uiAccess"))
if set(level) - {"level", "uiAccess"}:
    wrong("sets more of requestedExecutionLevel: %s" % sorted(set(level) - {"level", "uiAccess"}))
systems = root.findall(COMPAT + "compatibility/" + COMPAT + "application/" + COMPAT +
                       "supportedOS")
ids = [system.get("Id") for system in systems]
if len(named(root, "supportedOS")) != len(systems) or len(ids) != len(WINDOWS) or \
        set(ids) != WINDOWS:
    wrong("does not name exactly Windows Vista to 11 as supportedOS: %s" % ids)
EOF
)

for zip in "$zip64" "$zip32"; do
    step "try $zip"
    unpacked=$scratch/${zip%.zip}
    mkdir "$unpacked"
    unzip -q "dist/$zip" -d "$unpacked"
    folder=$unpacked/${zip%.zip}
    [ "$(ls -A "$unpacked")" = "${zip%.zip}" ] || fail "$zip holds more than its one folder"
    check_files "$zip" "$folder" romconv.exe README.md LICENSE "${example_files[@]}"
    check_documented "$zip" "$folder"
    exe=$folder/romconv.exe
    check_no_build_path "$zip: romconv.exe" "$exe"
    for field in "FileVersion" "ProductVersion" "OriginalFilename" "romconv.exe" "$version" \
                 "LegalCopyright" "FileDescription" "ProductName"; do
        strings -e l "$exe" | grep -q -x -F "$field" || fail "$zip: no $field in the version resource"
    done
    # Wine runs a program the same with or without its manifest, so the
    # manifest is read out of the .exe: Windows is to run it as it is, with
    # no redirection of its writes, and no code page is set in it.
    manifest=$(wrestool --raw -x -t 24 "$exe") || fail "$zip: romconv.exe has no manifest"
    if grep -q -i 'activeCodePage' <<<"$manifest"; then
        fail "$zip: the manifest sets a code page"
    fi
    wrong=$(python3 -c "$manifest_check" <<<"$manifest") || fail "$zip: the manifest $wrong"
    convert_example "$zip: romconv.exe under Wine" setarch -R wine "$exe"
done

# --- the Debian packages ---------------------------------------------------
# Checks a .deb and unpacks it into a folder: its control fields, given its
# Debian architecture; its files; a dynamic, stripped program for the machine
# named by uname -m's word; its copyright file; and lintian.
check_deb() {
    local deb=$1 architecture=$2 processor=$3 contents=$4
    step "try $deb"
    local info
    info=$(dpkg-deb --info "dist/$deb")
    for field in "Package: romconv" "Version: $version" "Architecture: $architecture" "Section: utils"; do
        grep -q -x -F " $field" <<<"$info" || fail "$deb: no '$field' in its control file"
    done
    # The C library's own package, not a cross compiler's (libc6-arm64-cross).
    grep -q -E '^ Depends: (.*[ ,])?libc6( |,|$)' <<<"$info" || fail "$deb: Depends does not name libc6"
    dpkg-deb -x "dist/$deb" "$contents"
    local doc=usr/share/doc/romconv
    check_files "$deb" "$contents" usr/bin/romconv usr/share/man/man1/romconv.1.gz "$doc/README.md" \
        "$doc/copyright" "$doc/changelog.gz" "${example_files[@]/#/$doc/}"
    check_documented "$deb" "$contents/$doc" "$contents/usr/share/man/man1/romconv.1.gz" /$doc
    local program=$contents/usr/bin/romconv
    readelf -d "$program" | grep -q NEEDED || fail "$deb: usr/bin/romconv is not linked dynamically"
    check_stripped "$deb: usr/bin/romconv" "$program"
    check_machine "$deb: usr/bin/romconv" "$program" "$(machine_of "$processor")"
    check_no_build_path "$deb: usr/bin/romconv" "$program"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
        "$contents/$doc/copyright" || fail "$deb: copyright is not in Debian's machine-readable format"

    step "lintian $deb"
    # Errors and warnings fail the release; what lintian merely notes is shown.
    local lintian_status=0 lintian_said
    lintian_said=$(lintian --fail-on error,warning --display-info "dist/$deb" 2>&1) || lintian_status=$?
    grep -v -x -F 'running with root privileges is not recommended!' <<<"$lintian_said" || true
    [ "$lintian_status" -eq 0 ] || fail "lintian found errors or warnings in $deb"
}

contents=$scratch/deb-root
check_deb "$deb" amd64 x86_64 "$contents"
program=$contents/usr/bin/romconv
is_installed() { [ "$(dpkg-query -W -f='${Status}' romconv 2>/dev/null)" = "install ok installed" ]; }
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
    step "install $deb with apt-get"
    if is_installed; then
        fail "romconv is installed already: remove it before a release run"
    fi
    # The folders that were there before: the package may share them.
    paths=$(dpkg-deb --fsys-tarfile "dist/$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$')
    existed=$(while read -r path; do [ -e "$path" ] && echo "$path"; done <<<"$paths" || true)
    installed_here=yes
    logged "$scratch/apt.log" env DEBIAN_FRONTEND=noninteractive apt-get install -y "./dist/$deb"
    [ "$(command -v romconv)" = /usr/bin/romconv ] || fail "romconv on PATH is $(command -v romconv)"
    convert_example "romconv from PATH" romconv
    check_man "man romconv" romconv
    logged "$scratch/apt.log" env DEBIAN_FRONTEND=noninteractive apt-get purge -y romconv
    installed_here=no
    if is_installed; then
        fail "romconv is still installed after apt-get purge"
    fi
    while read -r path; do
        if [ -e "$path" ] && ! grep -q -x -F "$path" <<<"$existed"; then
            fail "apt-get purge left $path behind"
        fi
    done <<<"$paths"
    echo "   removed, nothing left behind"
else
    step "try $deb unpacked (dpkg-deb -x; set CI=true as root to install it)"
    convert_example "$deb: usr/bin/romconv" "$program"
    check_man "$deb: man -l romconv.1.gz" -l "$contents/usr/share/man/man1/romconv.1.gz"
fi

# The arm64 one unpacked, its program run under qemu with the arm64 C
# library of the cross compiler.
contents=$scratch/deb-arm64-root
check_deb "$deb_arm64" arm64 aarch64 "$contents"
convert_example "$deb_arm64: qemu-aarch64-static -L /usr/aarch64-linux-gnu usr/bin/romconv" \
    qemu-aarch64-static -L /usr/aarch64-linux-gnu "$contents/usr/bin/romconv"
check_man "$deb_arm64: man -l romconv.1.gz" -l "$contents/usr/share/man/man1/romconv.1.gz"

# --- the RPMs --------------------------------------------------------------
# Tries an RPM: its name, its architecture (uname -m's word), then the
# command, if any, that runs its program here.  Its fields, its files and
# what it needs, rpmlint, then the package installed as a person would: as
# root with rpm into a throwaway root, run there, and removed with rpm -e;
# anyone else unpacks it with rpm2cpio and runs it from there.
try_rpm() {
    local rpm=$1 arch=$2
    shift 2
    step "try $rpm"
    local info
    info=$(rpm -qip "dist/$rpm" 2>&1)
    for field in "Name *: romconv" "Version *: $version" "Release *: 1" "Architecture: $arch" \
                 "License *: MIT" "Build Host *: reproducible" "Summary *: Convert a ROM image .+" \
                 "Group *: Unspecified"; do
        grep -q -x -E "$field" <<<"$info" || fail "$rpm: no field '$field' in rpm -qip"
    done
    grep -q -x -F "Description :" <<<"$info" || fail "$rpm: no description"
    local doc=/usr/share/doc/romconv
    local files want
    files=$(rpm -qlp "dist/$rpm" | sort)
    want=$(printf '%s\n' /usr/bin/romconv /usr/share/man/man1/romconv.1.gz "$doc" "$doc/README.md" \
        "$doc/LICENSE" "$doc/examples" "$doc/examples/verilog" "$doc/examples/vhdl" \
        "${example_files[@]/#/$doc/}" | sort)
    [ "$files" = "$want" ] || fail "$rpm holds
$files
and not
$want"
    [ "$(rpm -qp --licensefiles "dist/$rpm")" = "$doc/LICENSE" ] ||
        fail "$rpm: $doc/LICENSE is not its one %license file"
    # Nothing but what every rpm has: not even a C library.
    local needs
    needs=$(rpm -qp --requires "dist/$rpm" | grep -v '^rpmlib(' || true)
    [ -z "$needs" ] || fail "$rpm needs $needs"
    check_no_build_path "$rpm" "dist/$rpm"

    step "rpmlint $rpm"
    # Any error but the static program's fails the release; warnings are shown.
    local said
    said=$(rpmlint -c release/rpm/rpmlint.toml "dist/$rpm" 2>&1) || true
    grep -q -E '^ *1 packages and 0 [a-z]+ checked' <<<"$said" || fail "rpmlint did not check $rpm: $said"
    grep -E '^romconv\.[a-z0-9_]+: [EW]: ' <<<"$said" || true
    if grep -E '^romconv\.[a-z0-9_]+: E: ' <<<"$said" | grep -v -q -F ': E: statically-linked-binary /usr/bin/romconv'; then
        fail "rpmlint found errors in $rpm"
    fi

    local root
    root=$(mktemp -d "$scratch/rpm-root.XXXXXX")
    if [ "$(id -u)" -eq 0 ]; then
        step "install $rpm into a throwaway root with rpm"
        local foreign=()
        [ "$arch" = "$(uname -m)" ] || foreign=(--ignorearch)
        local rpm_root=(rpm --root "$root" --dbpath /var/lib/rpm)
        logged "$scratch/rpm.log" "${rpm_root[@]}" --nodeps "${foreign[@]}" -i "dist/$rpm"
        [ "$("${rpm_root[@]}" -q romconv)" = "${rpm%.rpm}" ] || fail "rpm -q does not show ${rpm%.rpm}"
    else
        step "unpack $rpm with rpm2cpio (as root it is installed into a throwaway root)"
        rpm2cpio "dist/$rpm" | (cd "$root" && cpio -idm --quiet)
    fi
    check_no_build_path "$rpm: /usr/bin/romconv" "$root/usr/bin/romconv"
    check_static "$rpm: /usr/bin/romconv" "$root/usr/bin/romconv"
    check_stripped "$rpm: /usr/bin/romconv" "$root/usr/bin/romconv"
    check_machine "$rpm: /usr/bin/romconv" "$root/usr/bin/romconv" "$(machine_of "$arch")"
    convert_example "$rpm: ${*:+$* }/usr/bin/romconv" "$@" "$root/usr/bin/romconv"
    check_man "$rpm: man -l romconv.1.gz" -l "$root/usr/share/man/man1/romconv.1.gz"
    check_documented "$rpm" "$root$doc" "$root/usr/share/man/man1/romconv.1.gz" "$doc"
    if [ "$(id -u)" -eq 0 ]; then
        logged "$scratch/rpm.log" "${rpm_root[@]}" -e romconv
        local left
        left=$(cd "$root" && find . -path ./var/lib/rpm -prune -o -type f -print)
        [ -z "$left" ] || fail "rpm -e left $left behind"
        echo "   removed with rpm -e, nothing left behind"
    fi
}

try_rpm "$rpm_x86_64" x86_64
try_rpm "$rpm_aarch64" aarch64 qemu-aarch64-static

# --- the npm package ---------------------------------------------------------
step "try $npm_package"
unpacked=$scratch/npm-package
mkdir "$unpacked"
tar -xzf "dist/$npm_package" -C "$unpacked"
folder=$unpacked/package
[ "$(ls -A "$unpacked")" = package ] || fail "$npm_package holds more than its one folder, package/"
check_files "$npm_package" "$folder" package.json romconv.js run.js romconv.wasm README.md LICENSE \
    "${example_files[@]}"
check_documented "$npm_package" "$folder"
# What npm pack stores of every file: one fixed time, owner 0/0.
stamps=$(tar --numeric-owner -tvzf "dist/$npm_package" | awk '{print $2, $4, $5}' | sort -u)
[ "$(wc -l <<<"$stamps")" = 1 ] && [ "${stamps%% *}" = 0/0 ] ||
    fail "$npm_package does not give every file one owner, 0/0, and one time: $stamps"
# Its package.json: ours, the project's version, the one command, the Node.js
# it was tested with, and nothing that npm would fetch or run on install.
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

# Unpacked, as a person tries it first: npx romconv in its examples/, which
# the package's own package.json answers, npm kept off the registry.
(cd "$folder/examples" && npx --offline romconv >"$scratch/npx.out") ||
    fail "$npm_package: npx romconv failed in package/examples"
printf 'Romfile.COE converted to Romfile.HEX \r\n' | cmp -s - "$scratch/npx.out" ||
    fail "$npm_package: npx romconv said $(od -c "$scratch/npx.out" | head -3)"
cmp -s "$listing" "$folder/examples/Romfile.HEX" ||
    fail "$npm_package: npx romconv wrote another listing than examples/Romfile.HEX.expected"
echo "   npx romconv in the unpacked package's examples/ converts the example"

step "install $npm_package with npm install -g into a throwaway prefix"
prefix=$scratch/npm-prefix
logged "$scratch/npm.log" npm install -g --prefix "$prefix" "$top/dist/$npm_package"
[ "$(PATH=$prefix/bin:$PATH command -v romconv)" = "$prefix/bin/romconv" ] ||
    fail "npm install -g put no romconv in $prefix/bin"
convert_example "romconv from npm install -g" env PATH="$prefix/bin:$PATH" romconv
# The whole end-to-end suite through the installed command, the listing and
# the messages byte for byte those of the native program: the warning, the
# input too short and an old listing replaced among them.  (The hidden old
# listing is one of Windows' files alone, which the suite makes under Wine.)
# The user nobody, whom the permission cases run it as, must reach it.
chmod a+x "$scratch"
logged "$scratch/npm-suite.log" env ROMCONV_TEST_WASI=1 python3 tests/end_to_end.py "$prefix/bin/romconv"
echo "   the end-to-end tests pass through romconv from npm install -g" \
     "($(grep -c '\.\.\. skipped' "$scratch/npm-suite.log") skipped)"

step "release $version: every package built and tried"
cat dist/SHA256SUMS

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
# (as root; anyone else unpacks them with rpm2cpio).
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
            strings wrestool \
            aarch64-linux-gnu-g++ aarch64-linux-gnu-strip qemu-aarch64-static \
            rpmbuild rpm rpm2cpio cpio rpmlint \
            node npm esbuild chromium chromedriver; do
    command -v "$tool" >/dev/null || fail "$tool is missing (DEVELOPING.md, Releasing, names the packages)"
done
# The page is tried in Chromium through Debian's Selenium.
/usr/bin/python3 -c 'import selenium' 2>/dev/null ||
    fail "python3-selenium is missing (DEVELOPING.md, Releasing, names the packages)"
# dpkg-shlibdeps works out the arm64 .deb's Depends from the arm64 C library.
dpkg -s libc6:arm64 >/dev/null 2>&1 || fail "libc6:arm64 is missing (DEVELOPING.md, Releasing, says how to add it)"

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
packages=("$zip64" "$zip32" "$tarball" "$deb" "$tarball_arm64" "$deb_arm64" "$rpm_x86_64" "$rpm_aarch64")
web_page=romconv-${version}-web.html

scratch=$(mktemp -d)
installed_here=no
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
# romconv.wasm is not built by this script yet: a romconv.wasm named by
# ROMCONV_WASM makes the page meanwhile.
if [ -n "${ROMCONV_WASM:-}" ]; then
    make_web_page "$ROMCONV_WASM"
fi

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
    grep -q '<requestedExecutionLevel level="asInvoker"' <<<"$manifest" ||
        fail "$zip: the manifest does not ask to run asInvoker"
    [ "$(grep -c '<supportedOS Id=' <<<"$manifest")" = 5 ] ||
        fail "$zip: the manifest does not name Windows Vista to 11"
    if grep -q -i 'activeCodePage' <<<"$manifest"; then
        fail "$zip: the manifest sets a code page"
    fi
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

step "release $version: every package built and tried"
cat dist/SHA256SUMS

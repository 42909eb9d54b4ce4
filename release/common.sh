# What the release's scripts share, sourced by each of them: the version and
# the packages' names, the time stamp every package takes, the tools check,
# the clean build of one package, the run's scratch folder, and the checks
# that the families' tries make of what they unpack.  It leaves the shell at
# the top of the clone.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$PWD

umask 022
export LC_ALL=C.UTF-8 TZ=UTC
fail() {
    echo "release: FAILED: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# --- what the release needs ----------------------------------------------
check_tools() {
    local tool pkg
    for tool in git cmake cpack g++ x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix \
                x86_64-w64-mingw32-windres i686-w64-mingw32-windres wine wineserver setarch \
                dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian man unzip sha256sum gzip readelf \
                strings wrestool python3 \
                aarch64-linux-gnu-g++ aarch64-linux-gnu-strip qemu-aarch64-static \
                rpmbuild rpm rpm2cpio cpio rpmlint \
                clang++-14 wasm-ld-14 llvm-strip-14 node npm esbuild chromium chromedriver \
                WebKitWebDriver Xvfb firefox-esr flock; do
        command -v "$tool" >/dev/null || fail "$tool is missing (DEVELOPING.md, Releasing, names the packages)"
    done
    # The page is tried in Chromium and WebKitGTK through Debian's Selenium
    # (and in Firefox through the puppeteer-core that web/build.sh installs).
    /usr/bin/python3 -c 'import selenium' 2>/dev/null ||
        fail "python3-selenium is missing (DEVELOPING.md, Releasing, names the packages)"
    # dpkg-shlibdeps works out the arm64 .deb's Depends from the arm64 C library.
    dpkg -s libc6:arm64 >/dev/null 2>&1 || fail "libc6:arm64 is missing (DEVELOPING.md, Releasing, says how to add it)"
    # romconv.wasm is built against Debian's WASI C and C++ libraries.
    for pkg in wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32; do
        dpkg -s "$pkg" >/dev/null 2>&1 || fail "$pkg is missing (DEVELOPING.md, Releasing, names the packages)"
    done
}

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
web_page=romconv-${version}-web.html
# Every file of the release, in the order SHA256SUMS lists them.
packages=("$zip64" "$zip32" "$tarball" "$deb" "$tarball_arm64" "$deb_arm64" "$rpm_x86_64" "$rpm_aarch64"
          "$npm_package" "$web_page")

# The folder a family's try reads the packages from: dist/, or the one given.
tried_folder() {
    local folder=${1:-dist}
    [ -d "$folder" ] || fail "no folder $folder to try"
    (cd "$folder" && pwd)
}

scratch=$(mktemp -d)
# npm keeps its cache in this run's scratch folder, and neither looks for a
# newer npm nor asks for funding or an audit.
export npm_config_cache=$scratch/npm-cache npm_config_update_notifier=false npm_config_fund=false \
    npm_config_audit=false
# A family's script that leaves something to undo defines family_cleanup.
cleanup() {
    if declare -F family_cleanup >/dev/null; then
        family_cleanup
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# Runs a command with its output in a log that is shown only when it fails.
logged() {
    local log=$1
    shift
    # Said every ten seconds while it runs: a step that takes a minute, its
    # output in the log, is not to be taken for one that hangs.
    "$@" >"$log" 2>&1 &
    local pid=$! started=$SECONDS last=$SECONDS
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        if ((SECONDS - last >= 10)); then
            last=$SECONDS
            echo "   ... $((SECONDS - started)) s: $1 still runs" >&2
        fi
    done
    if ! wait "$pid"; then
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
    mkdir -p "$dir" dist
    logged "$dir.log" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DROMCONV_RELEASE=ON "$@"
    logged "$dir.log" cmake --build "$dir" -j "$(nproc)"
    logged "$dir.log" cpack --config "$dir/CPackConfig.cmake" -B "$top/$dir/package"
    [ -f "$dir/package/$file" ] || fail "cpack made no $file"
    mv "$dir/package/$file" dist/
}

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
    local listed
    listed=$(printf '%s\n' "${documented[@]}")
    while read -r path; do
        [ -n "$path" ] || continue
        grep -q -x -F "$path" <<<"$listed" ||
            fail "$what: its README or manual page names $path, which the list in release/common.sh lacks"
    done <<<"$named"
    echo "   $what holds every file named in its README${manual:+ and manual page}"
}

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
    if grep -q 'INTERP' <<<"$(readelf -l "$2")"; then
        fail "$1 is not linked statically"
    fi
}

# Checks that a program, named first, is stripped: no symbol table is left.
check_stripped() {
    if grep -q -F .symtab <<<"$(readelf -S "$2")"; then
        fail "$1 is not stripped"
    fi
}

# Each family's script is run as `bash release/FAMILY.sh build` (its
# packages into dist/) or `bash release/FAMILY.sh try [FOLDER]` (its
# packages tried, from dist/ or the folder given), and defines build and
# try for this to call.
run_family() {
    case ${1:-} in
        build) build ;;
        try) try "$(tried_folder "${2:-}")" ;;
        *) echo "usage: bash $0 build | try [FOLDER]" >&2; exit 2 ;;
    esac
}

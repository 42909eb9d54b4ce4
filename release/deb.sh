#!/usr/bin/env bash
# The Debian packages, amd64 and arm64: built as Debian builds its packages,
# with dpkg-buildflags' flags (hardening included), linked dynamically,
# stripped by CPack, their Depends worked out by dpkg-shlibdeps.  Tried:
# their control fields, files, program and copyright file, and lintian;
# then the amd64 one is installed for real with apt-get (and purged again)
# when CI=true and running as root, and anywhere else unpacked with
# dpkg-deb -x and run from there, the system left alone.  The arm64 one is
# unpacked and its program run under qemu.
#   bash release/deb.sh build | try [FOLDER]
source "$(dirname "$0")/common.sh"

build_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }

build() {
    CXXFLAGS="$(build_flags CXXFLAGS) $(build_flags CPPFLAGS)" LDFLAGS=$(build_flags LDFLAGS) \
        build_package deb "$deb" -DROMCONV_STATIC=OFF -DROMCONV_DEBIAN=ON
    # The same for arm64: dpkg's tools work for the architecture that
    # DEB_HOST_ARCH names.
    (
        export DEB_HOST_ARCH=arm64
        CXXFLAGS="$(build_flags CXXFLAGS) $(build_flags CPPFLAGS)" LDFLAGS=$(build_flags LDFLAGS) \
            build_package deb-arm64 "$deb_arm64" -DROMCONV_STATIC=OFF -DROMCONV_DEBIAN=ON \
            -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
    )
}

installed_here=no
family_cleanup() {
    if [ "$installed_here" = yes ]; then
        echo "release: removing the romconv package installed by this run" >&2
        DEBIAN_FRONTEND=noninteractive apt-get purge -y romconv >/dev/null 2>&1 || true
    fi
}

# Checks a .deb and unpacks it into a folder: the folder it is in, its name,
# its control fields, given its Debian architecture; its files; a dynamic,
# stripped program for the machine named by uname -m's word; its copyright
# file; and lintian.
check_deb() {
    local from=$1 deb=$2 architecture=$3 processor=$4 contents=$5
    step "try $deb"
    local info field
    info=$(dpkg-deb --info "$from/$deb")
    for field in "Package: romconv" "Version: $version" "Architecture: $architecture" "Section: utils"; do
        grep -q -x -F " $field" <<<"$info" || fail "$deb: no '$field' in its control file"
    done
    # The C library's own package, not a cross compiler's (libc6-arm64-cross).
    grep -q -E '^ Depends: (.*[ ,])?libc6( |,|$)' <<<"$info" || fail "$deb: Depends does not name libc6"
    dpkg-deb -x "$from/$deb" "$contents"
    local doc=usr/share/doc/romconv
    check_files "$deb" "$contents" usr/bin/romconv usr/share/man/man1/romconv.1.gz "$doc/README.md" \
        "$doc/copyright" "$doc/changelog.gz" "${example_files[@]/#/$doc/}"
    check_documented "$deb" "$contents/$doc" "$contents/usr/share/man/man1/romconv.1.gz" /$doc
    local program=$contents/usr/bin/romconv
    grep -q NEEDED <<<"$(readelf -d "$program")" || fail "$deb: usr/bin/romconv is not linked dynamically"
    check_stripped "$deb: usr/bin/romconv" "$program"
    check_machine "$deb: usr/bin/romconv" "$program" "$(machine_of "$processor")"
    check_no_build_path "$deb: usr/bin/romconv" "$program"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
        "$contents/$doc/copyright" || fail "$deb: copyright is not in Debian's machine-readable format"

    step "lintian $deb"
    # Errors and warnings fail the release; what lintian merely notes is shown.
    local lintian_status=0 lintian_said
    lintian_said=$(lintian --fail-on error,warning --display-info "$from/$deb" 2>&1) || lintian_status=$?
    grep -v -x -F 'running with root privileges is not recommended!' <<<"$lintian_said" || true
    [ "$lintian_status" -eq 0 ] || fail "lintian found errors or warnings in $deb"
}

is_installed() { [ "$(dpkg-query -W -f='${Status}' romconv 2>/dev/null)" = "install ok installed" ]; }

try() {
    local from=$1 contents=$scratch/deb-root
    check_deb "$from" "$deb" amd64 x86_64 "$contents"
    local program=$contents/usr/bin/romconv
    if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
        step "install $deb with apt-get"
        # The package goes into the machine itself, which holds one romconv
        # at a time: release runs beside each other take turns here, and a
        # turn is waited for a while at most.
        local turn
        exec {turn}>/run/lock/romconv-release-deb.lock
        if ! flock -w 900 "$turn"; then
            fail "another release run has held its turn at installing romconv for 15 minutes"
        fi
        if is_installed; then
            fail "romconv is installed already: remove it before a release run"
        fi
        # The folders that were there before: the package may share them.
        local paths existed path
        paths=$(dpkg-deb --fsys-tarfile "$from/$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$')
        existed=$(while read -r path; do [ -e "$path" ] && echo "$path"; done <<<"$paths" || true)
        installed_here=yes
        logged "$scratch/apt.log" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
            -o DPkg::Lock::Timeout=300 "$from/$deb"
        [ "$(command -v romconv)" = /usr/bin/romconv ] || fail "romconv on PATH is $(command -v romconv)"
        convert_example "romconv from PATH" romconv
        check_man "man romconv" romconv
        logged "$scratch/apt.log" env DEBIAN_FRONTEND=noninteractive apt-get purge -y \
            -o DPkg::Lock::Timeout=300 romconv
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
        exec {turn}>&-
    else
        step "try $deb unpacked (dpkg-deb -x; set CI=true as root to install it)"
        convert_example "$deb: usr/bin/romconv" "$program"
        check_man "$deb: man -l romconv.1.gz" -l "$contents/usr/share/man/man1/romconv.1.gz"
    fi

    # The arm64 one unpacked, its program run under qemu with the arm64 C
    # library of the cross compiler.
    contents=$scratch/deb-arm64-root
    check_deb "$from" "$deb_arm64" arm64 aarch64 "$contents"
    convert_example "$deb_arm64: qemu-aarch64-static -L /usr/aarch64-linux-gnu usr/bin/romconv" \
        qemu-aarch64-static -L /usr/aarch64-linux-gnu "$contents/usr/bin/romconv"
    check_man "$deb_arm64: man -l romconv.1.gz" -l "$contents/usr/share/man/man1/romconv.1.gz"
}

run_family "$@"

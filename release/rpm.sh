#!/usr/bin/env bash
# The RPMs, x86_64 and aarch64, made by CPack from release/rpm/: their
# programs linked statically, so that one package runs on every glibc,
# RHEL 8's 2.28 included, where one linked here dynamically would need
# 2.34.  Tried: their fields, files and what they need, rpmlint, then each
# installed as root with rpm into a throwaway root (anyone else unpacks it
# with rpm2cpio), run there (the aarch64 one under qemu), and removed.
#   bash release/rpm.sh build | try [FOLDER]
source "$(dirname "$0")/common.sh"

build() {
    build_package rpm-x86_64 "$rpm_x86_64" -DROMCONV_STATIC=ON -DROMCONV_RPM=ON
    build_package rpm-aarch64 "$rpm_aarch64" -DROMCONV_STATIC=ON -DROMCONV_RPM=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
}

# Tries an RPM: the folder it is in, its name, its architecture (uname -m's word), then the
# command, if any, that runs its program here.  Its fields, its files and
# what it needs, rpmlint, then the package installed as a person would: as
# root with rpm into a throwaway root, run there, and removed with rpm -e;
# anyone else unpacks it with rpm2cpio and runs it from there.
try_rpm() {
    local from=$1 rpm=$2 arch=$3
    shift 3
    step "try $rpm"
    local info field
    info=$(rpm -qip "$from/$rpm" 2>&1)
    for field in "Name *: romconv" "Version *: $version" "Release *: 1" "Architecture: $arch" \
                 "License *: MIT" "Build Host *: reproducible" "Summary *: Convert a ROM image .+" \
                 "Group *: Unspecified"; do
        grep -q -x -E "$field" <<<"$info" || fail "$rpm: no field '$field' in rpm -qip"
    done
    grep -q -x -F "Description :" <<<"$info" || fail "$rpm: no description"
    local doc=/usr/share/doc/romconv
    local files want
    files=$(rpm -qlp "$from/$rpm" | sort)
    want=$(printf '%s\n' /usr/bin/romconv /usr/share/man/man1/romconv.1.gz "$doc" "$doc/README.md" \
        "$doc/LICENSE" "$doc/examples" "$doc/examples/verilog" "$doc/examples/vhdl" \
        "${example_files[@]/#/$doc/}" | sort)
    [ "$files" = "$want" ] || fail "$rpm holds
$files
and not
$want"
    [ "$(rpm -qp --licensefiles "$from/$rpm")" = "$doc/LICENSE" ] ||
        fail "$rpm: $doc/LICENSE is not its one %license file"
    # Nothing but what every rpm has: not even a C library.
    local needs
    needs=$(rpm -qp --requires "$from/$rpm" | grep -v '^rpmlib(' || true)
    [ -z "$needs" ] || fail "$rpm needs $needs"
    check_no_build_path "$rpm" "$from/$rpm"

    step "rpmlint $rpm"
    # Any error but the static program's fails the release; warnings are shown.
    local said
    said=$(rpmlint -c release/rpm/rpmlint.toml "$from/$rpm" 2>&1) || true
    grep -q -E '^ *1 packages and 0 [a-z]+ checked' <<<"$said" || fail "rpmlint did not check $rpm: $said"
    # Shown, the one expected marked so: the program is linked statically on
    # purpose, which rpmlint takes for an error.
    grep -E '^romconv\.[a-z0-9_]+: [EW]: ' <<<"$said" |
        sed 's|\(: E: statically-linked-binary /usr/bin/romconv\)$|\1 (expected: linked statically on purpose)|' ||
        true
    local errors
    errors=$(grep -E '^romconv\.[a-z0-9_]+: E: ' <<<"$said" |
             grep -v -F ': E: statically-linked-binary /usr/bin/romconv' || true)
    [ -z "$errors" ] || fail "rpmlint found errors in $rpm: $errors"

    local root
    root=$(mktemp -d "$scratch/rpm-root.XXXXXX")
    if [ "$(id -u)" -eq 0 ]; then
        step "install $rpm into a throwaway root with rpm"
        local foreign=()
        [ "$arch" = "$(uname -m)" ] || foreign=(--ignorearch)
        local rpm_root=(rpm --root "$root" --dbpath /var/lib/rpm)
        logged "$scratch/rpm.log" "${rpm_root[@]}" --nodeps "${foreign[@]}" -i "$from/$rpm"
        [ "$("${rpm_root[@]}" -q romconv)" = "${rpm%.rpm}" ] || fail "rpm -q does not show ${rpm%.rpm}"
    else
        step "unpack $rpm with rpm2cpio (as root it is installed into a throwaway root)"
        rpm2cpio "$from/$rpm" | (cd "$root" && cpio -idm --quiet)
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

try() {
    try_rpm "$1" "$rpm_x86_64" x86_64
    try_rpm "$1" "$rpm_aarch64" aarch64 qemu-aarch64-static
}

run_family "$@"

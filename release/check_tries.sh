#!/usr/bin/env bash
# Shows that each family's try catches what it is there for: given a
# release that release/build.sh made, it copies it once per case with one
# file broken, runs the matching family's try on the copy, and expects the
# try to fail, naming the fault.  A try that lets the broken package
# through, or fails it for another reason, fails this check.
#
#   bash release/check_tries.sh [FOLDER]    (dist/ by default)
#
# The broken packages, each made from the release's own:
#   tarball    the x86-64 tarball with the .deb's program, linked dynamically
#   windows    the 64-bit zip whose romconv.exe asks for uiAccess="true"
#   deb        the amd64 .deb with no Depends, so no libc6
#   rpm        the x86_64 RPM with the .deb's program, which needs the C library
#   npm        the npm package whose romconv returns 0 where the program
#              returned 1, after a malformed input among them
#   web        the page built from a page.js that offers no save after status 2,
#              which Chromium, WebKitGTK and Firefox must each fail on its own
#   checksums  a SHA256SUMS that lacks the page, the page changed after
#              SHA256SUMS was written, and a folder holding one file too many
source "$(dirname "$0")/common.sh"
# A broken copy is made in a command substitution: what fails there stops it.
shopt -s inherit_errexit
release=$(tried_folder "${1:-}")
for file in "${packages[@]}" SHA256SUMS; do
    [ -f "$release/$file" ] || fail "no $file in $release: make the release first (bash release/build.sh)"
done

# A copy of the release, in a folder named for the case, for one file of it
# to be put in place of its own.
copy_release() {
    local copy=$scratch/$1
    mkdir "$copy"
    cp -- "${packages[@]/#/$release/}" "$release/SHA256SUMS" "$copy/"
    echo "$copy"
}

# The program of the amd64 .deb, linked dynamically, unpacked once.
dynamic_program() {
    [ -d "$scratch/deb-contents" ] || dpkg-deb -x "$release/$deb" "$scratch/deb-contents"
    echo "$scratch/deb-contents/usr/bin/romconv"
}

broken_tarball() {
    local copy work=$scratch/tarball-work folder=${tarball%.tar.gz}
    copy=$(copy_release tarball)
    mkdir "$work"
    tar -xzf "$release/$tarball" -C "$work"
    cp "$(dynamic_program)" "$work/$folder/bin/romconv"
    rm "$copy/$tarball"
    tar -czf "$copy/$tarball" -C "$work" "$folder"
    echo "$copy"
}

broken_windows() {
    local copy work=$scratch/windows-work folder=${zip64%.zip}
    copy=$(copy_release windows)
    mkdir "$work"
    unzip -q "$release/$zip64" -d "$work"
    # The manifest is stored in the .exe as it is written: the same number
    # of bytes, asking for UI access.
    python3 - "$work/$folder/romconv.exe" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
asked = b'uiAccess="false"'
if data.count(asked) != 1:
    sys.exit("%s: no one %s in its manifest" % (path, asked.decode()))
open(path, "wb").write(data.replace(asked, b'uiAccess="true" '))
PY
    rm "$copy/$zip64"
    (cd "$work" && zip -q -r -X "$copy/$zip64" "$folder")
    echo "$copy"
}

broken_deb() {
    local copy work=$scratch/deb-work
    copy=$(copy_release deb)
    dpkg-deb -R "$release/$deb" "$work"
    grep -q '^Depends:' "$work/DEBIAN/control" || fail "$deb has no Depends to take out"
    sed -i '/^Depends:/d' "$work/DEBIAN/control"
    rm "$copy/$deb"
    dpkg-deb --root-owner-group -b "$work" "$copy/$deb" >/dev/null
    echo "$copy"
}

broken_rpm() {
    local copy work=$scratch/rpm-work
    copy=$(copy_release rpm)
    mkdir -p "$work/root"
    rpm2cpio "$release/$rpm_x86_64" | (cd "$work/root" && cpio -idm --quiet)
    cp "$(dynamic_program)" "$work/root/usr/bin/romconv"
    local doc=/usr/share/doc/romconv
    # Everything as the release's RPM has it, but the program; rpmbuild
    # works out what that program needs.
    rpm -qp --qf 'Name: %{NAME}\nVersion: %{VERSION}\nRelease: %{RELEASE}\nSummary: %{SUMMARY}\nLicense: %{LICENSE}\n' \
        "$release/$rpm_x86_64" >"$work/romconv.rpmbuild"
    cat >>"$work/romconv.rpmbuild" <<EOF
%define debug_package %{nil}
%define _build_id_links none
%define __os_install_post %{nil}
%define _buildhost reproducible
%description
$(rpm -qp --qf '%{DESCRIPTION}' "$release/$rpm_x86_64")
%install
cp -a $work/root/. %{buildroot}/
%files
/usr/bin/romconv
/usr/share/man/man1/romconv.1.gz
%dir $doc
$doc/README.md
%license $doc/LICENSE
$doc/examples
EOF
    logged "$work/rpmbuild.log" rpmbuild -bb --define "_topdir $work/top" --target x86_64 "$work/romconv.rpmbuild"
    rm "$copy/$rpm_x86_64"
    cp "$work/top/RPMS/x86_64/$rpm_x86_64" "$copy/$rpm_x86_64"
    echo "$copy"
}

broken_npm() {
    local copy work=$scratch/npm-work
    copy=$(copy_release npm)
    mkdir "$work"
    tar -xzf "$release/$npm_package" -C "$work"
    local command=$work/package/romconv.js
    grep -q -x -F 'process.exitCode = run.status;' "$command" || fail "$npm_package: romconv.js sets no exit status to change"
    sed -i 's/^process\.exitCode = run\.status;$/process.exitCode = run.status === 1 ? 0 : run.status;/' "$command"
    rm "$copy/$npm_package"
    (cd "$work/package" && logged "$work/npm.log" npm pack --pack-destination "$copy")
    echo "$copy"
}

broken_web() {
    local copy work=$scratch/web-work
    copy=$(copy_release web)
    # web/build.sh reads the version and the licence from the folder above
    # web/; the npm package it installs is the clone's, copied.
    [ -d web/node_modules ] || fail "no web/node_modules: make the release first (bash release/build.sh)"
    mkdir "$work"
    cp -a web CMakeLists.txt LICENSE "$work/"
    local page=$work/web/page.js
    grep -q -x -F '    return status === 0 || status === 2;' "$page" || fail "web/page.js: no finished() to change"
    sed -i 's/^    return status === 0 || status === 2;$/    return status === 0;/' "$page"
    mkdir "$work/npm"
    tar -xzf "$release/$npm_package" -C "$work/npm" package/romconv.wasm
    rm "$copy/$web_page"
    logged "$work/build.log" bash "$work/web/build.sh" "$work/npm/package/romconv.wasm" "$copy/$web_page"
    echo "$copy"
}

broken_checksums_lacking_page() {
    local copy
    copy=$(copy_release checksums-lacking-page)
    grep -v -F "  $web_page" "$release/SHA256SUMS" >"$copy/SHA256SUMS.new"
    mv "$copy/SHA256SUMS.new" "$copy/SHA256SUMS"
    echo "$copy"
}

broken_checksums_changed_page() {
    local copy
    copy=$(copy_release checksums-changed-page)
    echo '<!-- changed -->' >>"$copy/$web_page"
    echo "$copy"
}

# Beside the release's files and a SHA256SUMS that names them all, one more:
# the page kept under another name.
broken_checksums_file_too_many() {
    local copy
    copy=$(copy_release checksums-file-too-many)
    cp "$copy/$web_page" "$copy/${web_page%.html}-old.html"
    echo "$copy"
}

# What the web try says of an engine that failed the page, after its log.
engine_failed() { echo "   FAILED in $1, whose log is above"; }

# What a try said in its step for one engine: from that step's line to the
# next step's (or the end).
said_in_engine() {
    awk -v start="== try $web_page in $1, headless" '$0 == start { inside = 1; next } /^== / { inside = 0 } inside'
}

# Each case: the family, what is broken (the function that makes it), what
# the try must say on failing it, and for a try that tries the package in
# engines, those engines: the part of what it said for each must hold those
# words and the line that says the engine failed it, so that one engine's
# failure does not stand for another's.  Sets status to 1 unless the try
# failed so.
status=0
expect_failure() {
    local family=$1 broken=$2 said_on_failing=$3 copy said engine
    shift 3
    step "$family: $broken"
    copy=$($broken) || fail "could not make the broken copy ($broken)"
    [ -d "$copy" ] || fail "$broken made no folder"
    if said=$(bash release/"$family".sh try "$copy" 2>&1); then
        echo "   the $family try let it through:"
        status=1
    elif ! grep -q -F -- "$said_on_failing" <<<"$said"; then
        echo "   the $family try failed it, but not on \"$said_on_failing\":"
        status=1
        tail -n 4 <<<"$said" | sed 's/^/      /'
        return
    else
        local part lacking=()
        for engine in "$@"; do
            part=$(said_in_engine "$engine" <<<"$said")
            grep -q -F -- "$said_on_failing" <<<"$part" && grep -q -x -F -- "$(engine_failed "$engine")" <<<"$part" ||
                lacking+=("$engine")
        done
        if [ "${#lacking[@]}" -gt 0 ]; then
            echo "   the $family try failed it, but not in each engine on \"$said_on_failing\": not in ${lacking[*]}:"
            status=1
            tail -n 4 <<<"$said" | sed 's/^/      /'
            return
        fi
        echo "   the $family try failed it, as it must:"
    fi
    {
        grep -m 1 -F -- "$said_on_failing" <<<"$said" || true
        for engine in "$@"; do
            grep -x -F -- "$(engine_failed "$engine")" <<<"$said" || true
        done
        tail -n 1 <<<"$said"
    } | uniq | sed 's/^/      /'
}

started=$SECONDS
# The npm package's try runs the whole end-to-end suite, the longest of
# them: it goes on beside the others.  A malformed line 4 must have said
# so, with status 1.
malformed="FEJL! FORKERT FORMAT I INDFIL, LINJE 4\\r\\n'"
(
    status=0
    expect_failure npm broken_npm "(b'$malformed, 0) != (b'$malformed, 1)"
    exit "$status"
) >"$scratch/npm-case.out" 2>&1 &
npm_case=$!
family_cleanup() { kill "$npm_case" 2>/dev/null || true; }
expect_failure tarball broken_tarball "$tarball: bin/romconv is not linked statically"
expect_failure windows broken_windows "$zip64: the manifest asks for uiAccess='true', not false"
expect_failure deb broken_deb "$deb: Depends does not name libc6"
expect_failure rpm broken_rpm "$rpm_x86_64 needs "
expect_failure checksums broken_checksums_lacking_page "SHA256SUMS lacks $web_page"
expect_failure checksums broken_checksums_changed_page "$web_page: FAILED"
expect_failure checksums broken_checksums_file_too_many "does not hold exactly"
expect_failure web broken_web "is not true : no listing offered after a finished run" chromium webkit firefox
wait "$npm_case" || status=1
cat "$scratch/npm-case.out"
echo "($((SECONDS - started)) s)"
[ "$status" -eq 0 ] || fail "a try let a broken package through, or failed it for another reason"
echo "every try fails the package broken for it"

#!/usr/bin/env bash
# The Windows zips, 64 and 32 bit: romconv.exe cross-built with MinGW-w64,
# beside the README, the licence and the examples.  Tried unzipped: their
# files, the version resource, the manifest read out of the .exe and
# checked as XML, and the example converted under Wine, in a Wine prefix of
# the run's own, made fresh.
#   bash release/windows.sh build | try [FOLDER]
source "$(dirname "$0")/common.sh"

build() {
    build_package windows-x86_64 "$zip64" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
    build_package windows-x86 "$zip32" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
}

# A Wine prefix of this run's own, made fresh by the tests' own set-up when
# the first program is to run; Wine is always started under setarch -R
# (without it, about one start in 2,000 dies in Wine's loader).
export WINEPREFIX=$scratch/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine_started=no
start_wine() {
    [ "$wine_started" = no ] || return 0
    step "Wine prefix"
    wine_started=yes
    sh tests/wine_server.sh start || fail "could not make a Wine prefix and start its server"
}
family_cleanup() {
    if [ -d "$WINEPREFIX" ]; then
        sh "$top/tests/wine_server.sh" stop
    fi
}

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

try() {
    local from=$1 zip unpacked folder exe field manifest wrong
    for zip in "$zip64" "$zip32"; do
        step "try $zip"
        unpacked=$scratch/${zip%.zip}
        mkdir "$unpacked"
        unzip -q "$from/$zip" -d "$unpacked"
        folder=$unpacked/${zip%.zip}
        [ "$(ls -A "$unpacked")" = "${zip%.zip}" ] || fail "$zip holds more than its one folder"
        check_files "$zip" "$folder" romconv.exe README.md LICENSE "${example_files[@]}"
        check_documented "$zip" "$folder"
        exe=$folder/romconv.exe
        check_no_build_path "$zip: romconv.exe" "$exe"
        resource=$(strings -e l "$exe")
        for field in "FileVersion" "ProductVersion" "OriginalFilename" "romconv.exe" "$version" \
                     "LegalCopyright" "FileDescription" "ProductName"; do
            grep -q -x -F "$field" <<<"$resource" || fail "$zip: no $field in the version resource"
        done
        # Wine runs a program the same with or without its manifest, so the
        # manifest is read out of the .exe: Windows is to run it as it is, with
        # no redirection of its writes, and no code page is set in it.
        manifest=$(wrestool --raw -x -t 24 "$exe") || fail "$zip: romconv.exe has no manifest"
        if grep -q -i 'activeCodePage' <<<"$manifest"; then
            fail "$zip: the manifest sets a code page"
        fi
        wrong=$(python3 -c "$manifest_check" <<<"$manifest") || fail "$zip: the manifest $wrong"
        start_wine
        convert_example "$zip: romconv.exe under Wine" setarch -R wine "$exe"
    done
}

run_family "$@"

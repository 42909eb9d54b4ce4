#!/usr/bin/env bash
# SHA256SUMS: the sum of every file of the release, in one fixed order, the
# page included.  Tried: it names every file in the folder but itself, each
# once and no other, the folder holds nothing else, and sha256sum -c agrees.
#   bash release/checksums.sh build | try [FOLDER]
source "$(dirname "$0")/common.sh"

build() {
    step "SHA256SUMS"
    (cd dist && sha256sum -- "${packages[@]}" >SHA256SUMS)
}

try() {
    local from=$1
    step "try SHA256SUMS"
    [ -f "$from/SHA256SUMS" ] || fail "no SHA256SUMS in $from"
    local expected named all missing
    expected=$(printf '%s\n' SHA256SUMS "${packages[@]}" | sort)
    [ "$(ls -A "$from" | sort)" = "$expected" ] || fail "$from does not hold exactly: $expected"
    # Each line is a sum and a name, the name read as sha256sum -c reads it.
    grep -v -q -E '^[0-9a-f]{64}  [^/]+$' "$from/SHA256SUMS" &&
        fail "SHA256SUMS holds a line that is not a sum and a file's name: $(grep -v -E '^[0-9a-f]{64}  [^/]+$' "$from/SHA256SUMS")"
    named=$(sed 's/^[0-9a-f]*  //' "$from/SHA256SUMS" | sort)
    all=$(printf '%s\n' "${packages[@]}" | sort)
    missing=$(comm -23 <(echo "$all") <(echo "$named") | paste -s -d ' ')
    [ -z "$missing" ] || fail "SHA256SUMS lacks $missing"
    [ -z "$(uniq -d <<<"$named")" ] || fail "SHA256SUMS names more than once $(uniq -d <<<"$named" | paste -s -d ' ')"
    [ "$named" = "$all" ] || fail "SHA256SUMS names what is not of the release: $(comm -13 <(echo "$all") <(echo "$named") | paste -s -d ' ')"
    (cd "$from" && sha256sum -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS found a file that differs"
}

run_family "$@"

#!/usr/bin/env bash
# Shows that the guard, `bash bench/run.sh --check`, catches a program that
# does more work than it needs: it must fail, naming the bound, for two
# copies of the floor, one with a busy loop added to every record (more than
# 1.45x the floor's instructions on the example) and one that reads the
# whole input (the 1 GiB input then costs far more than the example).
#
#   bash bench/check_guard.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each copy is the floor with one line put in before the line named.
slower() {  # name, line of floor.c, line to put before it
    awk -v at="$2" -v add="$3" '$0 == at { print add } { print }' bench/floor.c >"$work/$1.c"
    cmp -s bench/floor.c "$work/$1.c" && { echo "no line '$2' in bench/floor.c" >&2; exit 1; }
    gcc -O2 -static -o "$work/$1" "$work/$1.c"
}
slower loop "            record += word;" \
    "            for (volatile int spin = 0; spin < 50; ++spin) {}"
slower whole "    close(in);" \
    "    for (char rest[4096]; read(in, rest, sizeof rest) > 0;) {}"

status=0
for try in "loop:more than 1.45x the floor's instructions on the example" \
           "whole:the 1 GiB input costs more than 1.5% more instructions"; do
    name=${try%%:*} bound=${try#*:}
    if said=$(bash bench/run.sh --check "$work/$name"); then
        echo "the guard let the $name program through:"
        status=1
    elif ! grep -qF "FAIL: $bound" <<<"$said"; then
        echo "the guard failed the $name program, but not on \"$bound\":"
        status=1
    else
        echo "the guard failed the $name program, as it must:"
    fi
    echo "$said" | sed 's/^/    /'
done
exit $status

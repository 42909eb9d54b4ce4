#!/usr/bin/env bash
# Times the release romconv against the floor: bench/floor.c, a minimal
# static C program that makes the same system calls (open, read, one write
# per record).  Every figure is given beside the floor's, measured in the
# same run, and as a ratio to it.
#
#   bash bench/run.sh [RUNS]      (default 500 timed runs a command)
#   bash bench/run.sh --check [PROGRAM]
#
# --check is the guard CI runs: it counts, with callgrind alone (the same
# count on every run, unlike a wall time), the user-space instructions of
# PROGRAM (default: the release build made here) and of the floor, and
# fails, naming the bound, when PROGRAM takes more than 1.5x the floor's
# instructions on the example, or when the 1 GiB input costs it more than
# 2% more instructions than the example.
#
# Needs hyperfine, valgrind, GNU time and a C compiler with a static C
# library (--check: valgrind and the compiler); as root it installs what is
# missing.
set -euo pipefail
check=false
program=
runs=500
if [ "${1:-}" = --check ]; then
    check=true
    # A program given is taken from where the caller stands.
    [ -z "${2:-}" ] || program=$(realpath "$2")
else
    runs=${1:-500}
fi
cd "$(dirname "$0")/.."
if $check; then
    packages=(valgrind gcc libc6-dev)
    [ -n "$program" ] || packages+=(cmake g++)
else
    packages=(hyperfine valgrind time gcc libc6-dev cmake g++)
fi

need=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing: ${need[*]} (apt-get install them)" >&2
        exit 1
    fi
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

out=$PWD/build-bench
if [ -z "$program" ]; then
    cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$out" >/dev/null
    program=$out/romconv
fi
mkdir -p "$out"
gcc -O2 -static -o "$out/floor" bench/floor.c

# The example, and the same 131 lines followed by a tail that makes the
# file 1 GiB (a sparse tail: it costs no disk and reads as NUL bytes).
mkdir -p "$out/plain" "$out/huge"
cp examples/Romfile.COE "$out/plain/"
cp examples/Romfile.COE "$out/huge/"
truncate -s 1G "$out/huge/Romfile.COE"

for dir in plain huge; do
    for run in "$out/floor" "$program"; do
        (cd "$out/$dir" && rm -f Romfile.HEX && "$run" >/dev/null)
        cmp "$out/$dir/Romfile.HEX" examples/Romfile.HEX.expected ||
            { echo "$run gives a wrong listing on the $dir input" >&2; exit 1; }
    done
done

instructions() {  # user-space instructions of one run, counted by callgrind
    (cd "$out/$1" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$2" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p')
}

if $check; then
    floor=$(instructions plain "$out/floor")
    plain=$(instructions plain "$program")
    huge=$(instructions huge "$program")
    for count in "$floor" "$plain" "$huge"; do
        [[ $count =~ ^[0-9]+$ ]] || { echo "callgrind gave no instruction count" >&2; exit 1; }
    done
    echo "instructions: floor $floor on the example; $program $plain on the example, $huge on 1 GiB"
    failed=0
    if [ $((plain * 2)) -gt $((floor * 3)) ]; then
        echo "FAIL: more than 1.5x the floor's instructions on the example ($plain > 1.5 x $floor)"
        failed=1
    fi
    if [ $((huge * 100)) -gt $((plain * 102)) ]; then
        echo "FAIL: the 1 GiB input costs more than 2% more instructions than the example" \
             "($huge > 1.02 x $plain)"
        failed=1
    fi
    if [ $failed -eq 0 ]; then
        echo "within both bounds: at most 1.5x the floor on the example, at most 2% more on 1 GiB"
    fi
    exit $failed
fi

peak_kib() {  # the peak resident set, the median of 21 runs (it varies by a page or ten)
    for _ in $(seq 21); do
        (cd "$out/$1" && /usr/bin/time -f %M "$out/$2" 2>&1 >/dev/null | tail -n 1)
    done | sort -n | sed -n 11p
}

for dir in plain huge; do
    (cd "$out/$dir" && hyperfine -N --style none --warmup 50 --runs "$runs" \
        --export-json "$out/$dir.json" "$out/floor" "$out/romconv" >/dev/null 2>"$out/$dir.log")
    for name in floor romconv; do
        echo "$dir $name $(instructions $dir "$out/$name") $(peak_kib $dir $name)"
    done
done >"$out/counts.txt"

python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
counts = {}
for line in open(f"{out}/counts.txt"):
    d, p, ins, kib = line.split()
    counts[d, p] = (int(ins), int(kib))
times = {}
for d in ("plain", "huge"):
    results = json.load(open(f"{out}/{d}.json"))["results"]
    for p, r in zip(("floor", "romconv"), results):
        times[d, p] = (r["mean"] * 1e3, r["median"] * 1e3, r["stddev"] * 1e3)

print("| input | program | mean ms | median ms | instructions | peak KiB |")
print("|---|---|---|---|---|---|")
for d in ("plain", "huge"):
    for p in ("floor", "romconv"):
        mean, median, dev = times[d, p]
        ins, kib = counts[d, p]
        print(f"| {d} | {p} | {mean:.2f} ± {dev:.2f} | {median:.2f} | {ins:,} | {kib:,} |")
print()
for d in ("plain", "huge"):
    f, r = times[d, "floor"], times[d, "romconv"]
    print(f"{d}: romconv / floor: wall {r[0] / f[0]:.2f}x (median {r[1] / f[1]:.2f}x), "
          f"instructions {counts[d, 'romconv'][0] / counts[d, 'floor'][0]:.2f}x, "
          f"peak memory {counts[d, 'romconv'][1] / counts[d, 'floor'][1]:.2f}x")
hp, pp = times["huge", "romconv"], times["plain", "romconv"]
print(f"romconv, 1 GiB / plain: wall {hp[0] / pp[0]:.2f}x (median {hp[1] / pp[1]:.2f}x), "
      f"peak memory {counts['huge', 'romconv'][1]} KiB / {counts['plain', 'romconv'][1]} KiB")
PY

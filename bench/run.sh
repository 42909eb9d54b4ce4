#!/usr/bin/env bash
# Times the release romconv against the floor: bench/floor.c, a minimal
# static C program that replaces the listing in the same durable way (open
# and read the input, one write of the whole listing into a file without a
# name, fsync, link it to a name and rename that over Romfile.HEX).  Every
# figure is given beside the floor's, measured in the same run, and as a
# ratio to it.  For information, the table also times romconv.wasm under
# Node.js, the whole run, Node's start included; it is held to no bound.
#
#   bash bench/run.sh [RUNS]      (default 500 timed runs a command)
#   bash bench/run.sh --check [PROGRAM]
#
# --check is the guard CI runs: it counts, with callgrind alone (the same
# count on every run, unlike a wall time), the user-space instructions of
# PROGRAM (default: the release build made here) and of the floor, and
# fails, naming the bound, when PROGRAM takes more than 1.45x the floor's
# instructions on the example, or when the 1 GiB input costs it more than
# 1.5% more instructions than the example.  The release build takes 1.42x
# and 1.0% more.
#
# Needs hyperfine, valgrind, GNU time and a C compiler with a static C
# library, and for romconv.wasm the WASI build's clang, libraries and
# Node.js (--check: valgrind and the compiler); as root it installs what is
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
    packages=(hyperfine valgrind time gcc libc6-dev cmake g++ clang lld-14 llvm-14 wasi-libc
              libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 nodejs)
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

say() {  # progress, on standard error: standard output is the figures alone
    echo "== $*" >&2
}

# Runs a command, saying every ten seconds that it still runs: hyperfine
# shows no progress of its own when its output is not a terminal.
with_heartbeat() {
    local what=$1
    shift
    "$@" &
    local pid=$! started=$SECONDS last=$SECONDS
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        if ((SECONDS - last >= 10)); then
            last=$SECONDS
            say "still $what ($((SECONDS - started)) s)"
        fi
    done
    wait "$pid"
}

# A machine already busy gives wall times that mean nothing: said at the
# start, and again at the top of the figures.
busy=
if ! $check; then
    read -r load _ </proc/loadavg
    if awk -v load="$load" 'BEGIN { exit !(load > 1.0) }'; then
        busy=$load
        say "NOT FOR PASTING: the machine is busy (load average $load over the last minute," \
            "more than 1): the wall times will not mean much; run again on an idle machine"
    fi
fi

out=$PWD/build-bench
if [ -z "$program" ]; then
    say "building the release program in $out"
    cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$out" >/dev/null
    program=$out/romconv
fi
mkdir -p "$out"
say "building the floor, bench/floor.c"
gcc -O2 -static -o "$out/floor" bench/floor.c
wasm_run=
if ! $check; then
    say "building romconv.wasm in $out-wasi"
    cmake -S . -B "$out-wasi" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake >/dev/null
    cmake --build "$out-wasi" >/dev/null
    # How a person runs it: node with the runner, on the module.
    wasm_run="node --no-warnings $PWD/node/run.js $out-wasi/romconv.wasm"
fi

# The example, and the same 131 lines followed by a tail that makes the
# file 1 GiB (a sparse tail: it costs no disk and reads as NUL bytes).
mkdir -p "$out/plain" "$out/huge"
cp examples/Romfile.COE "$out/plain/"
cp examples/Romfile.COE "$out/huge/"
truncate -s 1G "$out/huge/Romfile.COE"

for dir in plain huge; do
    for run in "$out/floor" "$program" ${wasm_run:+"$wasm_run"}; do
        # shellcheck disable=SC2086 # the Node.js command is split into its words
        (cd "$out/$dir" && rm -f Romfile.HEX && $run >/dev/null)
        cmp "$out/$dir/Romfile.HEX" examples/Romfile.HEX.expected ||
            { echo "$run gives a wrong listing on the $dir input" >&2; exit 1; }
    done
done

instructions() {  # user-space instructions of one run, counted by callgrind
    (cd "$out/$1" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$2" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p')
}

if $check; then
    say "counting instructions with callgrind: the floor, and $program on the example and on 1 GiB"
    floor=$(instructions plain "$out/floor")
    plain=$(instructions plain "$program")
    huge=$(instructions huge "$program")
    for count in "$floor" "$plain" "$huge"; do
        [[ $count =~ ^[0-9]+$ ]] || { echo "callgrind gave no instruction count" >&2; exit 1; }
    done
    echo "instructions: floor $floor on the example; $program $plain on the example, $huge on 1 GiB"
    failed=0
    if [ $((plain * 100)) -gt $((floor * 145)) ]; then
        echo "FAIL: more than 1.45x the floor's instructions on the example ($plain > 1.45 x $floor)"
        failed=1
    fi
    if [ $((huge * 1000)) -gt $((plain * 1015)) ]; then
        echo "FAIL: the 1 GiB input costs more than 1.5% more instructions than the example" \
             "($huge > 1.015 x $plain)"
        failed=1
    fi
    if [ $failed -eq 0 ]; then
        echo "within both bounds: at most 1.45x the floor on the example, at most 1.5% more on 1 GiB"
    fi
    exit $failed
fi

peak_kib() {  # the peak resident set of a command, the median of 21 runs (it varies by a page or ten)
    for _ in $(seq 21); do
        # shellcheck disable=SC2086 # the Node.js command is split into its words
        (cd "$out/$1" && /usr/bin/time -f %M $2 2>&1 >/dev/null | tail -n 1)
    done | sort -n | sed -n 11p
}

time_input() {  # hyperfine's own progress (the command, the runs done) on standard error
    (cd "$out/$1" && hyperfine -N --style basic --warmup 50 --runs "$runs" \
        --export-json "$out/$1.json" "$out/floor" "$out/romconv" "$wasm_run" >&2 2>"$out/$1.log")
}

for dir in plain huge; do
    input=example
    [ "$dir" = plain ] || input="1 GiB"
    say "timing on the $input input with hyperfine:" \
        "the floor, romconv and romconv.wasm, $runs runs each after 50 not counted"
    with_heartbeat "timing on the $input input" time_input "$dir"
    # hyperfine's own warnings (outliers, a run faster than the shell) are
    # part of what the figures mean: shown, not only kept in the log.
    grep -i "warning" "$out/$dir.log" | sed "s/^/$dir: /" >&2 || true
    say "counting instructions (callgrind) and peak memory (GNU time, 21 runs) on the $input input"
    for name in floor romconv; do
        echo "$dir $name $(instructions $dir "$out/$name") $(peak_kib $dir "$out/$name")"
    done
    # Node's own instructions, its compiler's among them, are no figure of
    # the program's: only the time and the memory are measured.
    echo "$dir wasm - $(peak_kib $dir "$wasm_run")"
done >"$out/counts.txt"

# The table and the lines under it, as DEVELOPING.md shows them.
python3 - "$out" "$runs" "$busy" <<'PY'
import json, os, platform, sys
out, runs, busy = sys.argv[1], int(sys.argv[2]), sys.argv[3]
inputs = {"plain": "example", "huge": "1 GiB"}
counts = {}
for line in open(f"{out}/counts.txt"):
    d, p, ins, kib = line.split()
    counts[d, p] = (None if ins == "-" else int(ins), int(kib))
times = {}
for d in inputs:
    results = json.load(open(f"{out}/{d}.json"))["results"]
    for p, r in zip(("floor", "romconv", "wasm"), results):
        times[d, p] = (r["mean"] * 1e3, r["median"] * 1e3, r["stddev"] * 1e3)


def first_value(path, key, separator):  # of "key<separator>value" lines
    try:
        for line in open(path):
            name, _, value = line.partition(separator)
            if name.strip() == key:
                return value.strip().strip('"')
    except OSError:
        pass
    return "unknown"


# The verdicts first, above the figures they are about.
spread = max(dev / mean for (mean, _, dev) in times.values())
if busy:
    print(f"NOT FOR PASTING: the machine was busy when the run began (load average {busy} over "
          f"the last minute, more than 1). Run `bash bench/run.sh {runs}` again on an idle machine.")
    print()
if spread > 0.25:
    print(f"NOT FOR PASTING: the wall times spread {spread:.0%} of their mean (more than 25%): "
          f"the machine is too busy for them to mean anything. Run `bash bench/run.sh {runs}` "
          f"again on an idle machine.")
    print()
print(f"Measured on {first_value('/etc/os-release', 'PRETTY_NAME', '=')}, {platform.machine()}, "
      f"{first_value('/proc/cpuinfo', 'model name', ':')} ({os.cpu_count()} cores), {runs} runs:")
print()
print("| input | program | mean ms | median ms | instructions | peak KiB |")
print("|---|---|---|---|---|---|")
names = {"floor": "floor", "romconv": "romconv", "wasm": "romconv.wasm under Node.js"}
for d, label in inputs.items():
    for p, name in names.items():
        mean, median, dev = times[d, p]
        ins, kib = counts[d, p]
        ins = "-" if ins is None else f"{ins:,}"
        print(f"| {label} | {name} | {mean:.2f} ± {dev:.2f} | {median:.2f} | {ins} | {kib:,} |")
print()


def ratios(figures, i):  # romconv / floor of one figure, on each input
    return [figures[d, "romconv"][i] / figures[d, "floor"][i] for d in inputs]


wall, median, ins, kib = ratios(times, 0), ratios(times, 1), ratios(counts, 0), ratios(counts, 1)
print(f"- Wall time: {wall[0]:.2f}x the floor on the example, {wall[1]:.2f}x on 1 GiB "
      f"(median {median[0]:.2f}x, {median[1]:.2f}x).")
print(f"- Instructions: {ins[0]:.2f}x the floor on the example, {ins[1]:.2f}x on 1 GiB.")
print(f"- Peak memory: {kib[0]:.2f}x the floor on the example, {kib[1]:.2f}x on 1 GiB.")
(plain_ins, plain_kib), (huge_ins, huge_kib) = counts["plain", "romconv"], counts["huge", "romconv"]
print(f"- romconv, 1 GiB against the example: {huge_ins - plain_ins:,} more instructions "
      f"({(huge_ins / plain_ins - 1) * 100:.1f}% more), peak memory {huge_kib:,} KiB against "
      f"{plain_kib:,} KiB, wall time {times['huge', 'romconv'][0] / times['plain', 'romconv'][0]:.2f}x.")
wasm = [times[d, "wasm"][0] / times[d, "romconv"][0] for d in inputs]
print(f"- romconv.wasm under Node.js, the whole run, Node's start included (for information, held to "
      f"no bound): {wasm[0]:.1f}x romconv's wall time on the example, {wasm[1]:.1f}x on 1 GiB.")
PY

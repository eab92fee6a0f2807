#!/usr/bin/env bash
# Run the libFuzzer targets of a fuzz build side by side, each for a bounded
# time, seeded from the corpus in the repository (read only; new inputs go to
# the build directory). Fails when a target crashes, times out on one input,
# runs out of memory or reports a sanitizer error; the crashing input is kept
# as BUILD/artifacts/<target>-crash-*. Prints each target's figures.
#
#   scripts/run_fuzzers.sh BUILD SECONDS TARGET...
set -euo pipefail

build=$1 seconds=$2
shift 2
targets=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/artifacts"

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target"
    # Two OpenMP threads for the kernel; one input may take 10 s at most.
    OMP_NUM_THREADS=2 "$build/fuzz/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$build/corpus/$target" "$root/fuzz/corpus/$target" \
        >"$build/$target.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$target.log")
        corpus=$(find "$build/corpus/$target" -type f | wc -l)
        echo "fuzz: $target: $runs inputs in ${seconds} s ($rate/s), no report;" \
             "$corpus new inputs kept in $build/corpus/$target"
    else
        status=1
        echo "fuzz: $target FAILED; log $build/$target.log:" >&2
        grep -v '^#' "$build/$target.log" | tail -40 >&2
    fi
done
exit $status

#!/usr/bin/env bash
# Instruction counts (valgrind's callgrind) of fixed product, truncated-product
# and truncated-kernel benchmark cases, for comparing two builds of the core
# where timings are too noisy: a change that should not alter the code paths
# keeps these counts within a fraction of a percent. Each case runs 20
# repetitions of exactly one iteration (min_time 0) on one OpenMP thread, so
# the counts do not depend on the machine's speed. Valgrind reports no
# AVX-512, so the vector code measured is the AVX2 one.
#
# usage: scripts/instruction_counts.sh BUILD_DIR OUT_DIR
# Prints one line per case: the program's total and the inclusive count of the
# core's entry function (the product sums' benchmark body for the sums).
set -euo pipefail
build=${1:?build directory}
out=${2:?output directory}
mkdir -p "$out"
export OMP_NUM_THREADS=1

run() {  # name program filter entry-function-regex
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.cg" "$build/benchmarks/$2" \
        "--benchmark_filter=$3" --benchmark_min_time=0 --benchmark_repetitions=20 \
        > "$out/$1.txt" 2> "$out/$1.err"
    local total entry
    total=$(grep -oE 'Collected : [0-9]+' "$out/$1.err" | grep -oE '[0-9]+')
    entry=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/$1.cg" 2> /dev/null |
        grep -E "$4" | head -1 | awk '{print $1}')
    printf '%-18s total %14s  entry %14s\n' "$1" "$total" "$entry"
}

run tk_loop360_v2 truncated_bench '^truncated_kernel/loop360/vars:2/threads:1/real_time$' \
    ':biot_savart_truncated_c\('
run tp_dense3_10 truncated_bench '^truncated_product/dense3/10$' ':zel_multiply_truncated\('
run tp_dense3_20 truncated_bench '^truncated_product/dense3/20$' ':zel_multiply_truncated\('
run tps_generic_15 truncated_bench '^truncated_product_sums/dense3/generic/15$' 'BM_product_sums'
run tps_avx2_15 truncated_bench '^truncated_product_sums/dense3/avx2/15$' 'BM_product_sums'
for c in fateman5 fateman10 sparse wide_negative wide_spread dim1; do
    run "mul_$c" series_bench "^multiply/$c\$" ':zel_multiply\('
done

#!/usr/bin/python3.11
"""Run the benchmark programs and print the summary table: for every product
workload and for the field kernel, the time of this project, the time of the
straightforward reference on the same inputs, and their ratio.

    /usr/bin/python3.11 benchmarks/summary.py build/benchmarks [benchmark flags]

e.g. --benchmark_repetitions=3 to take the median of three runs of each.
"""
import json
import os
import subprocess
import sys
import tempfile


def run(program, flags):
    """Run one Google Benchmark program; return its results by benchmark name,
    the median of the repetitions where there are several."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, f"--benchmark_out={out.name}", "--benchmark_out_format=json",
                        *flags], check=True)
        results = json.load(open(out.name))["benchmarks"]
    by_name = {}
    for r in results:
        if r["run_type"] == "aggregate" and r.get("aggregate_name") != "median":
            continue
        name = r["run_name"].split("/iterations")[0].split("/real_time")[0]
        if r["run_type"] == "aggregate" or name not in by_name:
            by_name[name] = r
    return by_name


def fmt(seconds):
    """Format a time per pair with a fitting unit."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main():
    directory, flags = sys.argv[1], sys.argv[2:]
    series = run(os.path.join(directory, "series_bench"), flags)
    kernel = run(os.path.join(directory, "kernel_bench"), flags)

    print()
    print("| workload | term pairs | this project, per pair | reference, per pair | ratio |")
    print("|---|---:|---:|---:|---:|")
    for name, r in series.items():
        if not name.startswith("multiply/"):
            continue
        workload = name.split("/", 1)[1]
        ref = series.get("reference_multiply/" + workload)
        fast = r["per_pair"]
        slow = ref["per_pair"] if ref else float("nan")
        print(f"| multiply {workload} | {r['pairs']:.0f} | {fmt(fast)} | {fmt(slow)} "
              f"| {slow / fast:.0f} |")

    refs = {int(r["threads"]): r for n, r in kernel.items() if n.startswith("reference_kernel/")}
    one = None
    for name, r in kernel.items():
        if not name.startswith("kernel/"):
            continue
        threads = int(r["threads"])
        one = r if threads == 1 else one
        ref = refs[threads]
        note = f" ({one['per_pair'] / r['per_pair']:.2f}x one thread)" if one and threads > 1 else ""
        print(f"| kernel, loop of 360 at 3 field points, {threads} thread{'s' if threads > 1 else ''}"
              f"{note} | {r['pairs']:.0f} source/field pairs | {fmt(r['per_pair'])} "
              f"| {fmt(ref['per_pair'])} | {ref['per_pair'] / r['per_pair']:.0f} |")
    print()
    print("Per pair: CPU time per term pair na * nb for products; wall time per source/field-point")
    print("pair for the kernel, whose reference runs on the first "
          f"{int(refs[1]['pairs']) // 3} elements of the same loop ({int(refs[1]['pairs'])} pairs)")
    print("with the same thread count, every pair costing the same.")
    truncated_tables(run(os.path.join(directory, "truncated_bench"), flags))


def truncated_tables(results):
    """Print the truncated kernel beside the untruncated one on the same loop,
    and the truncated product of dense series per contributing pair."""
    print()
    print("| truncated kernel, loop of 360 (0.05 m, 10 A) at 3 field points, order 15 "
          "| time per call | per pair | untruncated, per pair | ratio |")
    print("|---|---:|---:|---:|---:|")
    untruncated = {int(name.split("vars:")[1].split("/")[0]): r for name, r in results.items()
                   if name.startswith("untruncated_kernel/")}
    one = {}
    for name, r in results.items():
        if not name.startswith("truncated_kernel"):
            continue
        variables = int(name.split("vars:")[1].split("/")[0])
        threads = int(r["threads"])
        label = f"{variables} variable{'s' if variables > 1 else ''}, {threads} thread" + \
            ("s" if threads > 1 else "")
        if threads == 1:
            one[variables] = r
        elif variables in one:
            label += f" ({one[variables]['per_pair'] / r['per_pair']:.2f}x one thread)"
        ref = untruncated.get(variables)
        slow = ref["per_pair"] if ref else float("nan")
        call = r["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[r["time_unit"]]
        print(f"| {label} | {fmt(call)} | {fmt(r['per_pair'])} | {fmt(slow)} "
              f"| {slow / r['per_pair']:.0f} |")
    print()
    print("The untruncated kernel runs on the whole loop in 1 variable and on its first elements")
    print("in 2 and 3 (every pair costs the same), on one thread.")
    print()
    print("| truncated product, two dense series in 3 variables | terms each | contributing pairs "
          "| per contributing pair |")
    print("|---|---:|---:|---:|")
    for name, r in results.items():
        if name.startswith("truncated_product/"):
            order = name.rsplit("/", 1)[1]
            print(f"| order {order} | {r['terms']:.0f} | {r['contributing_pairs']:.0f} "
                  f"| {fmt(r['per_contributing_pair'])} |")


if __name__ == "__main__":
    main()

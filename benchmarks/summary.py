#!/usr/bin/env python3
"""Run the benchmark programs and print the summary tables: for every product
workload and for the field kernel, the time of this project, the time of the
straightforward reference on the same inputs, and their ratio; then, where
flint_bench was built, Fateman's product beside FLINT's fmpz_mpoly_mul on one
thread, the two programs run alternately (one round each per repetition) so
that both see the same load.

    .venv/bin/python benchmarks/summary.py build/benchmarks [benchmark flags]

e.g. --benchmark_repetitions=3 to take the median of three runs of each (and
three alternating rounds against FLINT).
"""
import json
import os
import statistics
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
        if ref:
            print(f"| multiply {workload} | {r['pairs']:.0f} | {fmt(fast)} | "
                  f"{fmt(ref['per_pair'])} | {ref['per_pair'] / fast:.0f} |")
        else:
            print(f"| multiply {workload} | {r['pairs']:.0f} | {fmt(fast)} | not timed | |")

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
    flint = os.path.join(directory, "flint_bench")
    if os.path.exists(flint):
        flint_table(directory, flint, flags)
    else:
        print()
        print("FLINT comparison skipped: flint_bench not built (scripts/install-deps.sh bench).")
    truncated = os.path.join(directory, "truncated_bench")
    results = run(truncated, flags)
    truncated_tables(results)
    # The thread table as measured, then with half the cores busy with a
    # process that truncated_bench starts itself.
    busy = max(1, (os.cpu_count() or 2) // 2)
    thread_table(results, "as the machine is")
    thread_table(run(truncated, flags + ["--benchmark_filter=truncated_kernel_threads",
                                         f"--load={busy}"]),
                 f"with {busy} of {os.cpu_count()} cores busy with another process")


def thread_table(results, setting):
    """Print the truncated kernel's time on 1, 2, 4 and 8 threads, taken call
    by call in turn, and each count's gain over one thread (the median of the
    rounds' ratios)."""
    print()
    print(f"| truncated kernel, {setting} | 1 thread | 2 threads | 4 threads | 8 threads |")
    print("|---|---:|---:|---:|---:|")
    for name, r in results.items():
        if not name.startswith("truncated_kernel_threads/"):
            continue
        workload = name.split("/")[1].replace("loop360_points", "loop of 360 at ")
        workload += " points, " + name.split("/")[2].replace("vars:", "") + " variables, order " + \
            name.split("/")[3].replace("order:", "")
        cells = [fmt(r["t1"])] + [f"{fmt(r[f't{n}'])} ({r[f'gain_{n}']:.2f}x)" for n in (2, 4, 8)]
        print(f"| {workload} | " + " | ".join(cells) + " |")
        if "awake_2" in r:
            cells = [f"{r[f'awake_{n}']:.2f}x" for n in (1, 2, 4, 8)]
            print("| the same call repeated at once, its team still awake | "
                  + " | ".join(cells) + " |")
        if "ceiling_2" in r:
            cells = ["1x"] + [f"{r[f'ceiling_{n}']:.2f}x" for n in (2, 4, 8)]
            print("| machine ceiling: a compute loop as long, in as many items, after each call "
                  "above | " + " | ".join(cells) + " |")
        if "copies_2" in r:
            cells = [f"{r[f'copies_{n}']:.2f}x" for n in (1, 2, 4, 8)]
            print("| the same map as n copies at once, one thread and 1/n of the points each, "
                  "after each call above: until the last ended | " + " | ".join(cells) + " |")
            cells = [f"{r[f'capacity_{n}']:.2f}x" for n in (1, 2, 4, 8)]
            print("| the copies' summed speeds (a perfect split over cores as fast as theirs) | "
                  + " | ".join(cells) + " |")
    print()
    print("Each call on 1, 2, 4 and 8 threads in turn; medians of the times and of the rounds'")
    print("gains over one thread (truncated_kernel_threads). The machine ceiling is what the")
    print("hardware itself gains on that many threads: multiply-adds in registers, no memory,")
    print("handed out item by item, timed right after each call of the kernel on the same count.")
    print("The copies are what the machine gives to n independent runs of the same work (its")
    print("caches, memory and clock included), against one thread's whole map; their summed")
    print("speeds are the most that any split of the work over those cores could gain. The")
    print("repeated call finds its team's threads still running: against the first, it shows")
    print("what starting a team whose threads slept (after the calls on fewer threads) costs.")


def truncated_tables(results):
    """Print the truncated kernel beside the untruncated one on the same loop,
    and the truncated product of dense series per contributing pair."""
    print()
    print("| truncated kernel, loop of 360 (0.05 m, 10 A) at 3 field points, order 15 "
          "| time per call | per pair | untruncated, per pair | ratio |")
    print("|---|---:|---:|---:|---:|")
    def variables_of(name):
        return int(name.split("vars:")[1].split("/")[0])
    untruncated = {variables_of(name): r for name, r in results.items()
                   if name.startswith("untruncated_kernel/")}
    gains = {variables_of(name): r for name, r in results.items()
             if name.startswith("truncated_kernel_gain/")}
    one = {}
    for name, r in results.items():
        if not name.startswith("truncated_kernel/"):
            continue
        variables = int(name.split("vars:")[1].split("/")[0])
        threads = int(r["threads"])
        label = f"{variables} variable{'s' if variables > 1 else ''}, {threads} thread" + \
            ("s" if threads > 1 else "")
        if threads == 1:
            one[variables] = r
        elif variables in gains:
            label += f" ({gains[variables]['gain']:.2f}x one thread, side by side)"
        elif variables in one:
            label += f" ({one[variables]['per_pair'] / r['per_pair']:.2f}x one thread)"
        ref = untruncated.get(variables)
        slow = ref["per_pair"] if ref else float("nan")
        call = r["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[r["time_unit"]]
        print(f"| {label} | {fmt(call)} | {fmt(r['per_pair'])} | {fmt(slow)} "
              f"| {slow / r['per_pair']:.0f} |")
    print()
    print("The untruncated kernel runs on the whole loop in 1 variable and on its first elements")
    print("in 2 and 3 (every pair costs the same), on one thread. Side by side: the median ratio")
    print("of rounds of one call on one thread and one on two, in turn (truncated_kernel_gain).")
    print()
    print("| truncated product, two dense series in 3 variables | terms each | contributing pairs "
          "| per contributing pair |")
    print("|---|---:|---:|---:|")
    for name, r in results.items():
        if name.startswith("truncated_product/"):
            order = name.rsplit("/", 1)[1]
            print(f"| order {order} | {r['terms']:.0f} | {r['contributing_pairs']:.0f} "
                  f"| {fmt(r['per_contributing_pair'])} |")
    sums = {name.split("/")[2]: r for name, r in results.items()
            if name.startswith("truncated_product_sums/")}
    if sums:
        print()
        print("| its sums alone, order 15, on each vector unit | time per call "
              "| per contributing pair |")
        print("|---|---:|---:|")
        for unit, r in sums.items():
            call = r["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[r["time_unit"]]
            print(f"| {unit} | {fmt(call)} | {fmt(r['per_contributing_pair'])} |")



def repetitions(flags):
    """The --benchmark_repetitions count among the flags, 1 without it."""
    for flag in flags:
        if flag.startswith("--benchmark_repetitions="):
            return max(1, int(flag.split("=", 1)[1]))
    return 1


def flint_table(directory, flint, flags):
    """Print Fateman's product of this project beside FLINT's, the median per
    pair of alternating single runs of the two programs."""
    others = [f for f in flags if not f.startswith("--benchmark_repetitions=")]
    ours, theirs = {}, {}
    for _ in range(repetitions(flags)):
        for name, r in run(os.path.join(directory, "series_bench"),
                           ["--benchmark_filter=^multiply/fateman", *others]).items():
            ours.setdefault(name.split("/", 1)[1], []).append(r)
        for name, r in run(flint, others).items():
            theirs.setdefault(name.split("/", 1)[1], []).append(r)
    print()
    print("| Fateman f * (f + 1), one thread | term pairs | result terms | this project, per pair "
          "| FLINT fmpz_mpoly_mul, per pair | FLINT time / this project's |")
    print("|---|---:|---:|---:|---:|---:|")
    for workload in sorted(theirs, key=lambda w: int(w.removeprefix("fateman"))):
        if workload not in ours:
            continue
        fast = statistics.median(r["per_pair"] for r in ours[workload])
        anchor = statistics.median(r["per_pair"] for r in theirs[workload])
        first = ours[workload][0]
        print(f"| n = {workload.removeprefix('fateman')} | {first['pairs']:.0f} "
              f"| {first['result_terms']:.0f} | {fmt(fast)} | {fmt(anchor)} | {anchor / fast:.2f} |")
    print()
    print("FLINT multiplies integer coefficients, this project complex doubles; a ratio above 1")
    print("means this project is faster.")


if __name__ == "__main__":
    main()

"""The magnetic field of a circular current loop, expanded in displacements.

A loop of radius R in the xy-plane, centred at the origin, carries current I and
is split into N straight elements (chords of the circle; each element sits at
its chord's midpoint, dl = I * chord). At three field points the package
zel_field computes the Biot-Savart field as power series: in one displacement
(dz, along the axis) with the untruncated kernel, and in three (dx, dy, dz)
with the kernel truncated at total degree K. The script prints the leading
terms of each field component, compares the series evaluated along dz and dx
with the direct Biot-Savart sum (NumPy) at the displaced point and, on the
axis, with the closed-form field of a circular loop, and plots that comparison.

    PYTHONPATH=build/python .venv/bin/python examples/loop_field_demo.py [--radius R] [--current I]
        [--elements N] [--order K] [--terms T] [--span S] [--output FILE]
"""

import argparse
import math
import os
import time
from pathlib import Path

import numpy as np

import zel_c_backend
import zel_field

COMPONENTS = ("B_x", "B_y", "B_z")
# A field component smaller than this fraction of the field at its point, or a
# term c * d^k with |c| rho^k below it (rho: distance to the nearest element),
# is round-off of a value that vanishes by symmetry.
ROUND_OFF = 1e-10
# The untruncated kernel expands |r|^-1 in 16 powers (0 to 15) of the change
# of |r|^2, which vanishes at the expansion point: terms up to this total
# degree are those of the Taylor series; higher ones are artefacts.
TAYLOR_DEGREE = 15
HAS_TRUNCATED = hasattr(zel_c_backend, "biot_savart_truncated_from_flat_numpy")


def monomial(row, names):
    """The term's monomial as text, "1" for the constant."""
    parts = []
    for name, e in zip(names, row):
        if e == 1:
            parts.append(name)
        elif e != 0:
            parts.append("%s^%d" % (name, e))
    return " ".join(parts) or "1"


def leading_terms(series, scale, rho, count, max_degree):
    """The first `count` terms (by total degree, degree up to `max_degree`)
    whose size |c| rho^degree is not round-off against `scale`, and the
    number of such terms."""
    terms = sorted(series.as_dict().items(), key=lambda item: (sum(item[0]), item[0]))
    kept = [(row, c) for row, c in terms
            if sum(row) <= max_degree and abs(c) * rho ** sum(row) > ROUND_OFF * scale]
    return kept[:count], len(kept)


def unit(degree):
    """The unit of a coefficient of a term of that degree in m displacements."""
    return "T" if degree == 0 else "T/m" if degree == 1 else "T/m^%d" % degree


def print_terms(label, p0, field, i, scale, rho, count, max_degree):
    """The leading terms of the three components of `field` at point i."""
    names = field.variables
    print("\n  field point %s (%g, %g, %g) m, |B| = %.6e T, nearest element %.4g m away"
          % ((label,) + p0 + (scale, rho)))
    print("    %-4s %-14s %18s" % ("", "term", "coefficient"))
    for k, name in enumerate(COMPONENTS):
        component = field[i, k]
        shown, kept = leading_terms(component, scale, rho, count, max_degree)
        if not shown:
            print("    %-4s zero (round-off up to degree %d; %d terms in all)"
                  % (name, max_degree, len(component)))
            continue
        for n, (row, c) in enumerate(shown):
            print("    %-4s %-14s %+18.10e %s" % (name if n == 0 else "", monomial(row, names), c.real,
                                                   unit(sum(row))))
        print("    %-4s ... %d more up to degree %d; %d terms in all, up to degree %d"
              % ("", kept - len(shown), max_degree, len(component), component.degree))


def checked_options():
    """The command-line options, refused with a message when out of range."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radius", type=float, default=0.05, help="loop radius in m (0.05)")
    parser.add_argument("--current", type=float, default=10.0, help="current in A (10)")
    parser.add_argument("--elements", type=int, default=36, help="straight elements N (36)")
    parser.add_argument("--order", type=int, default=15,
                        help="total degree K of the truncated series in dx, dy, dz (15)")
    parser.add_argument("--terms", type=int, default=4, help="leading terms shown per component (4)")
    parser.add_argument("--span", type=float, default=0.4,
                        help="largest displacement compared, as a fraction of R (0.4)")
    default_output = Path(__file__).resolve().parent.parent / "build" / "demo" / "loop_field.png"
    parser.add_argument("--output", type=Path, default=default_output, help="plot file (PNG)")
    args = parser.parse_args()
    if not (math.isfinite(args.radius) and args.radius > 0):
        parser.error("--radius must be a positive length in m, not %g" % args.radius)
    if not math.isfinite(args.current) or args.current == 0:
        parser.error("--current must be a non-zero current in A, not %g" % args.current)
    if args.elements < 3:
        parser.error("--elements must be at least 3 (a polygon), not %d" % args.elements)
    if args.order < 0:
        parser.error("--order must not be negative, not %d" % args.order)
    if args.terms < 1:
        parser.error("--terms must be at least 1, not %d" % args.terms)
    if not (math.isfinite(args.span) and 0 < args.span < 1):
        parser.error("--span must lie between 0 and 1 (a fraction of R), not %g" % args.span)
    return args


def main():
    args = checked_options()
    R, I, N, K = args.radius, args.current, args.elements, args.order
    field_points = [("centre", (0.0, 0.0, 0.0)),
                    ("on axis", (0.0, 0.0, 0.5 * R)),
                    ("off axis", (0.5 * R, 0.0, 0.25 * R))]
    points = np.array([p for _, p in field_points])
    sources, dls = zel_field.loop(R, I, N)
    threads = os.environ.get("OMP_NUM_THREADS", "runtime default")
    print("Circular loop: R = %g m, I = %g A, %d straight elements (OMP_NUM_THREADS: %s)"
          % (R, I, N, threads))

    start = time.perf_counter()
    axial = zel_field.field(sources, dls, points, ("z",), order=None)
    print("untruncated kernel, series in dz: %d source/field pairs in %.2f s, %d result terms"
          % (N * len(points), time.perf_counter() - start, len(axial.coeffs)))
    spatial = None
    if HAS_TRUNCATED:
        start = time.perf_counter()
        spatial = zel_field.field(sources, dls, points, ("x", "y", "z"), order=K)
        print("truncated kernel, series in dx, dy, dz to degree %d: %d pairs in %.2f s, %d result terms"
              % (K, N * len(points), time.perf_counter() - start, len(spatial.coeffs)))
    else:
        print("The truncated kernel (zel_c_backend.biot_savart_truncated_from_flat_numpy) is not in\n"
              "this build of the module: the series in dx, dy, dz are left out; only the untruncated\n"
              "series in dz are shown.")

    direct0 = zel_field.direct_sum(points, sources, dls)
    scales = np.linalg.norm(direct0, axis=1)
    rhos = np.linalg.norm(sources[None, :, :] - points[:, None, :], axis=2).min(axis=1)
    print("\nLeading terms of the untruncated series in dz (round-off of a zero hidden; terms of"
          "\ndegree up to %d are the Taylor coefficients, higher ones are artefacts of the"
          "\nexpansion of 1/|r| in 16 powers):" % TAYLOR_DEGREE)
    for i, (label, p0) in enumerate(field_points):
        print_terms(label, p0, axial, i, scales[i], rhos[i], args.terms, TAYLOR_DEGREE)
    print("\n  On the axis at z = R/2 the dz^2 coefficient of B_z almost vanishes: the inflection"
          "\n  point of the axial field, which sets the spacing of a Helmholtz pair of coils.")
    if spatial is not None:
        print("\nLeading terms of the truncated series in dx, dy, dz (every term up to degree %d):" % K)
        for i, (label, p0) in enumerate(field_points):
            print_terms(label, p0, spatial, i, scales[i], rhos[i], args.terms, K)

    # The series along dz and dx against the direct sum and the closed form.
    steps = np.linspace(-args.span, args.span, 161) * R
    lines = {"dz": np.array([0.0, 0.0, 1.0]), "dx": np.array([1.0, 0.0, 0.0])}
    curves = {}
    for line, direction in lines.items():
        displaced = points[None, :, :] + steps[:, None, None] * direction
        direct = np.stack([zel_field.direct_sum(displaced[:, i], sources, dls)
                           for i in range(len(points))], axis=1)
        one = axial.evaluate(steps[:, None]) if line == "dz" else None
        three = spatial.evaluate(steps[:, None] * direction) if spatial is not None else None
        curves[line] = (one, three, direct, displaced)

    print("\nSeries evaluated along dz beside the direct Biot-Savart sum at the displaced point"
          "\n(and, on the axis, beside the closed form mu0 I R^2 / (2 (R^2+z^2)^(3/2))):")
    shown_steps = [-0.4, -0.2, -0.1, 0.0, 0.1, 0.2, 0.4]
    one, three, direct, displaced = curves["dz"]
    for i, (label, p0) in enumerate(field_points):
        scale = np.linalg.norm(direct[:, i], axis=1).max()
        components = [k for k in range(3) if np.abs(direct[:, i, k]).max() > ROUND_OFF * scale]
        on_axis = p0[0] == 0 and p0[1] == 0
        print("\n  %s (%g, %g, %g) m" % ((label,) + p0))
        header = "    %7s" % "dz/R"
        for k in components:
            header += "  %15s %15s %9s" % (COMPONENTS[k] + " direct", "series in dz", "rel.diff")
            if three is not None:
                header += " %10s" % ("K=%d 3-var" % K)
        if on_axis:
            header += "  %15s %11s" % ("closed form", "direct/cf-1")
        print(header)
        for s in shown_steps:
            if abs(s) > args.span + 1e-12:
                continue
            n = int(np.argmin(np.abs(steps - s * R)))
            row = "    %+7.2f" % s
            for k in components:
                d = direct[n, i, k]
                row += "  %+15.8e %+15.8e %9.1e" % (d, one[n, i, k], abs(one[n, i, k] / d - 1))
                if three is not None:
                    row += " %10.1e" % abs(three[n, i, k] / d - 1)
            if on_axis:
                exact = float(zel_field.circle_axis_field(R, I, displaced[n, i, 2]))
                row += "  %+15.8e %+11.1e" % (exact, direct[n, i, 2] / exact - 1)
            print(row)
    if three is None:
        print("\n  (the columns of the truncated series in dx, dy, dz need the truncated kernel)")
    else:
        print("\n  rel.diff: series in dz (untruncated) against the direct sum; K=%d 3-var: the"
              "\n  truncated series in dx, dy, dz at (0, 0, dz) against the direct sum." % K)

    centre = zel_field.circle_axis_field(R, I, 0.0)
    centre_error = direct0[0, 2] / centre - 1
    finer = zel_field.loop(R, I, 4 * N)
    finer_error = zel_field.direct_sum(points[:1], *finer)[0, 2] / centre - 1
    print("\nDiscretisation: the direct sum over %d straight elements differs from the circular"
          "\nloop's field by %.2e at the centre (%d elements: %.2e; the error falls as 1/N^2)."
          "\nThe series reproduce the direct sum of the same elements to round-off near their"
          "\nexpansion point. Farther out the truncation shows: the untruncated kernel expands 1/|r|"
          "\nin powers of q = (change of |r|^2) / |r|^2 up to q^15, which fails where |q| nears 1"
          "\n(off axis, dz = +0.4 R, for the nearest elements); the truncated series stop at total"
          "\ndegree K." % (N, centre_error, 4 * N, finer_error))

    plot(args.output, field_points, steps / R, curves, R, I, N, K)
    print("\nPlot written to %s" % args.output)


def plot(path, field_points, steps, curves, R, I, N, K):
    """Per field point: the field along dz and along dx (series, direct sum,
    closed form on the axis) in microtesla, and the relative difference of
    the series and the direct sum."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {0: "tab:blue", 1: "tab:green", 2: "tab:red"}
    has_three = curves["dz"][1] is not None
    lines = ["dz", "dx"] if has_three else ["dz"]
    columns = len(lines) + 1
    fig, axes = plt.subplots(len(field_points), columns, figsize=(5.2 * columns, 3.4 * len(field_points)),
                             squeeze=False, constrained_layout=True)
    for row, (label, p0) in enumerate(field_points):
        error_ax = axes[row, -1]
        for col, line in enumerate(lines):
            ax = axes[row, col]
            one, three, direct, displaced = curves[line]
            direct = direct[:, row]
            scale = np.linalg.norm(direct, axis=1).max()
            shown = [k for k in range(3) if np.abs(direct[:, k]).max() > ROUND_OFF * scale]
            for k in shown:
                ax.plot(steps[::8], direct[::8, k] * 1e6, "o", color=colours[k], markersize=4,
                        fillstyle="none", label="%s direct sum" % COMPONENTS[k])
                if one is not None:
                    ax.plot(steps, one[:, row, k] * 1e6, color=colours[k],
                            label="%s series in dz" % COMPONENTS[k])
                    error_ax.semilogy(steps, np.maximum(np.abs(one[:, row, k] - direct[:, k]) / scale, 1e-17),
                                      color=colours[k], label="%s series in dz, along dz" % COMPONENTS[k])
                if three is not None:
                    ax.plot(steps, three[:, row, k] * 1e6, color=colours[k], linestyle="--",
                            label="%s series in dx, dy, dz (K = %d)" % (COMPONENTS[k], K))
                    error_ax.semilogy(steps, np.maximum(np.abs(three[:, row, k] - direct[:, k]) / scale, 1e-17),
                                      color=colours[k], linestyle="--" if line == "dz" else ":",
                                      label="%s K = %d, along %s" % (COMPONENTS[k], K, line))
            if p0[0] == 0 and p0[1] == 0 and line == "dz":
                exact = zel_field.circle_axis_field(R, I, displaced[:, row, 2])
                ax.plot(steps, exact * 1e6, "k-.", linewidth=1, label="closed form (circle)")
                error_ax.semilogy(steps, np.abs(direct[:, 2] - exact) / scale, "k-.", linewidth=1,
                                  label="direct sum - closed form (%d elements)" % N)
            ax.set_title("%s (%g, %g, %g) mm, along %s" % ((label,) + tuple(1e3 * c for c in p0) + (line,)),
                         fontsize=10)
            ax.set_xlabel("%s / R" % line)
            ax.set_ylabel("B / \u00b5T")
            # Where a series runs away, keep the scale of the field.
            values = direct[:, shown] * 1e6
            low, high = values.min(), values.max()
            ax.set_ylim(low - 0.15 * (high - low + 1e-30), high + 0.15 * (high - low + 1e-30))
            ax.grid(alpha=0.3)
            ax.legend(fontsize=6)
        error_ax.set_title("%s: |series - direct sum| / max |B| (floor 1e-17)" % label, fontsize=10)
        error_ax.set_xlabel("displacement (dz or dx) / R")
        error_ax.set_ylabel("|difference| / max |B|")
        error_ax.grid(alpha=0.3, which="both")
        error_ax.legend(fontsize=6)
    fig.suptitle("Loop R = %g m, I = %g A, %d straight elements; series from zel_field%s"
                 % (R, I, N, " (untruncated in dz, truncated at K = %d in dx, dy, dz)" % K
                    if has_three else " (untruncated in dz)"))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()

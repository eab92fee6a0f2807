"""The magnetic field of a circular current loop, expanded in displacements.

A loop of radius R in the xy-plane, centred at the origin, carries current I and
is split into N straight elements (chords of the circle; each element sits at
its chord's midpoint, dl = I * chord). At a few field points, zel_c_backend
computes the Biot-Savart field as power series in one displacement (dz, along
the axis) or two (dx and dz). The script prints the leading terms of each field
component, compares the series evaluated along a displacement with the direct
Biot-Savart sum (NumPy) at the displaced point and, on the axis, with the
closed-form field of a circular loop, and plots that comparison.

    /usr/bin/python3.11 examples/loop_field_demo.py [--radius R] [--current I]
        [--elements N] [--variables 1|2] [--output FILE]
"""

import argparse
import math
import os
import time
from pathlib import Path

import numpy as np

from zel_field import batch as flat_batch
import zel_c_backend

MU_0 = 4e-7 * math.pi
MU_0_4PI = 1e-7
COMPONENTS = ("B_x", "B_y", "B_z")
# A field component smaller than this fraction of the field at its point, or a
# term c * d^k with |c| rho^k below it (rho: distance to the nearest element),
# is round-off of a value that vanishes by symmetry.
ROUND_OFF = 1e-10
# The module expands |r|^-1 in 16 powers (0 to 15) of the change of |r|^2,
# which vanishes at the expansion point: terms up to this total degree are
# those of the Taylor series; the higher ones are artefacts of the truncation.
TAYLOR_DEGREE = 15


def loop_elements(radius, current, n_elements):
    """Midpoints and current elements (I * chord) of the N-gon inscribed in the loop."""
    angles = 2 * np.pi * np.arange(n_elements + 1) / n_elements
    vertices = radius * np.stack([np.cos(angles), np.sin(angles), np.zeros_like(angles)], axis=1)
    midpoints = 0.5 * (vertices[:-1] + vertices[1:])
    dls = current * (vertices[1:] - vertices[:-1])
    return midpoints, dls


def direct_field(points, midpoints, dls):
    """Biot-Savart sum mu0/4pi * sum dl x r / |r|^3 at each of `points` (M x 3)."""
    r = points[:, None, :] - midpoints[None, :, :]
    inv_r3 = np.sum(r * r, axis=2) ** -1.5
    return MU_0_4PI * np.sum(np.cross(dls[None, :, :], r) * inv_r3[:, :, None], axis=1)


def axis_field(radius, current, z):
    """Closed-form B_z of a circular loop on its axis."""
    return MU_0 * current * radius**2 / (2 * (radius**2 + z**2) ** 1.5)


def monomial(row, names):
    parts = []
    for name, e in zip(names, row):
        if e == 1:
            parts.append(name)
        elif e != 0:
            parts.append("%s^%d" % (name, e))
    return " ".join(parts) or "1"


def leading_terms(series, scale, rho, count):
    """The first `count` Taylor terms (degree up to TAYLOR_DEGREE) by total
    degree whose size |c| rho^degree is not round-off against `scale`; also
    the number of such terms."""
    terms = sorted(series.items(), key=lambda item: (sum(item[0]), item[0]))
    kept = [(row, c) for row, c in terms
            if sum(row) <= TAYLOR_DEGREE and abs(c) * rho ** sum(row) > ROUND_OFF * scale]
    return kept[:count], len(kept)


def unit(degree):
    return "T" if degree == 0 else "T/m" if degree == 1 else "T/m^%d" % degree


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radius", type=float, default=0.05, help="loop radius in m (0.05)")
    parser.add_argument("--current", type=float, default=10.0, help="current in A (10)")
    parser.add_argument("--elements", type=int, default=36, help="straight elements N (36)")
    parser.add_argument("--variables", type=int, choices=(1, 2), default=1,
                        help="displacement variables: 1 = dz, 2 = dx and dz (default 1; 2 takes a few seconds with 36 elements)")
    parser.add_argument("--terms", type=int, default=4, help="leading terms shown per component (4)")
    parser.add_argument("--span", type=float, default=0.4,
                        help="largest displacement compared, as a fraction of R (0.4)")
    default_output = Path(__file__).resolve().parent.parent / "build" / "demo" / "loop_field.png"
    parser.add_argument("--output", type=Path, default=default_output, help="plot file (PNG)")
    args = parser.parse_args()
    if args.elements < 3:
        parser.error("--elements must be at least 3")

    R, I, N = args.radius, args.current, args.elements
    dimension = args.variables
    names = ("dx", "dz") if dimension == 2 else ("dz",)
    z_var = dimension - 1  # index of the dz variable
    field_points = [("centre", (0.0, 0.0, 0.0)),
                    ("on axis", (0.0, 0.0, 0.5 * R)),
                    ("off axis", (0.5 * R, 0.0, 0.25 * R))]

    midpoints, dls = loop_elements(R, I, N)
    sources = [tuple(flat_batch.constant(v, dimension) for v in p) for p in midpoints]
    currents = [tuple(flat_batch.constant(v, dimension) for v in d) for d in dls]
    fields = []
    for _, (x0, y0, z0) in field_points:
        x = flat_batch.affine(x0, {0: 1.0} if dimension == 2 else {}, dimension)
        fields.append((x, flat_batch.constant(y0, dimension), flat_batch.affine(z0, {z_var: 1.0}, dimension)))
    batch = flat_batch.pack_batch(sources, currents, fields, dimension)

    threads = os.environ.get("OMP_NUM_THREADS", "runtime default")
    print("Circular loop: R = %g m, I = %g A, %d straight elements; field in %s"
          % (R, I, N, " and ".join(names)))
    start = time.perf_counter()
    result = zel_c_backend.biot_savart_c_from_flat_numpy(*batch)
    seconds = time.perf_counter() - start
    print("zel_c_backend: %d source/field pairs in %.2f s (OMP_NUM_THREADS: %s), %d result terms"
          % (N * len(field_points), seconds, threads, len(result["coeffs"])))
    series = flat_batch.unpack_result(result)

    # Leading terms of every component.
    print("\nLeading terms of the field series (round-off of a zero hidden; terms of degree up to %d"
          "\nare the Taylor coefficients, higher ones are artefacts of the truncated expansion):"
          % TAYLOR_DEGREE)
    for (label, p0), B in zip(field_points, series):
        B0 = direct_field(np.array([p0]), midpoints, dls)[0]
        scale = np.linalg.norm(B0)
        rho = np.linalg.norm(midpoints - np.array(p0), axis=1).min()
        print("\n  field point %s (%g, %g, %g) m, |B| = %.6e T, nearest element %.4g m away"
              % ((label,) + p0 + (scale, rho)))
        print("    %-4s %-10s %18s" % ("", "term", "coefficient"))
        for name, component in zip(COMPONENTS, B):
            shown, kept = leading_terms(component, scale, rho, args.terms)
            if not shown:
                print("    %-4s zero (round-off up to degree %d; %d terms in all)"
                      % (name, TAYLOR_DEGREE, len(component)))
                continue
            for n, (row, c) in enumerate(shown):
                print("    %-4s %-10s %+18.10e %s" % (name if n == 0 else "", monomial(row, names), c.real,
                                                       unit(sum(row))))
            print("    %-4s ... %d more up to degree %d; %d terms in all, up to degree %d"
                  % ("", kept - len(shown), TAYLOR_DEGREE, len(component),
                     max(sum(r) for r in component)))

    print("\n  On the axis at z = R/2 the dz^2 coefficient of B_z almost vanishes: the inflection"
          "\n  point of the axial field, which sets the spacing of a Helmholtz pair of coils.")

    # Series along the displacement against the direct sum and the closed form.
    steps = np.linspace(-args.span, args.span, 161) * R
    lines = [("dz", z_var, np.array([0.0, 0.0, 1.0]))]
    if dimension == 2:
        lines.insert(0, ("dx", 0, np.array([1.0, 0.0, 0.0])))
    curves = {}
    for (label, p0), B in zip(field_points, series):
        for line, var, direction in lines:
            point = [np.zeros_like(steps) for _ in range(dimension)]
            point[var] = steps
            from_series = np.array([flat_batch.evaluate(component, point).real for component in B]).T
            displaced = np.array(p0)[None, :] + steps[:, None] * direction[None, :]
            curves[label, line] = (from_series, direct_field(displaced, midpoints, dls), displaced)

    print("\nSeries evaluated along dz beside the direct Biot-Savart sum at the displaced point")
    print("(and, on the axis, beside the closed form mu0 I R^2 / (2 (R^2+z^2)^(3/2))):")
    shown_steps = [-0.4, -0.2, -0.1, 0.0, 0.1, 0.2, 0.4]
    for label, p0 in field_points:
        from_series, direct, displaced = curves[label, "dz"]
        scale = np.linalg.norm(direct, axis=1).max()
        components = [k for k in range(3) if np.abs(direct[:, k]).max() > ROUND_OFF * scale]
        on_axis = p0[0] == 0 and p0[1] == 0
        print("\n  %s (%g, %g, %g) m" % ((label,) + p0))
        header = "    %7s" % "dz/R"
        for k in components:
            header += "  %15s %15s %9s" % (COMPONENTS[k] + " series", "direct sum", "rel.diff")
        if on_axis:
            header += "  %15s %9s" % ("closed form", "direct/cf-1")
        print(header)
        for s in shown_steps:
            if abs(s) > args.span + 1e-12:
                continue
            n = int(np.argmin(np.abs(steps - s * R)))
            row = "    %+7.2f" % s
            for k in components:
                row += "  %+15.8e %+15.8e %9.1e" % (from_series[n, k], direct[n, k],
                                                     abs(from_series[n, k] / direct[n, k] - 1))
            if on_axis:
                exact = axis_field(R, I, displaced[n, 2])
                row += "  %+15.8e %+9.1e" % (exact, direct[n, 2] / exact - 1)
            print(row)

    centre_error = direct_field(np.zeros((1, 3)), midpoints, dls)[0, 2] / axis_field(R, I, 0.0) - 1
    finer = loop_elements(R, I, 4 * N)
    finer_error = direct_field(np.zeros((1, 3)), *finer)[0, 2] / axis_field(R, I, 0.0) - 1
    print("\nDiscretisation: the direct sum over %d straight elements differs from the circular"
          "\nloop's field by %.2e at the centre (%d elements: %.2e; the error falls as 1/N^2)."
          "\nThe series reproduces the direct sum of the same elements to round-off near its"
          "\nexpansion point. Farther out the truncation shows: 1/|r| is expanded in powers of"
          "\nq = (change of |r|^2) / |r|^2 up to q^15, which fails where |q| nears 1 (off axis,"
          "\ndz = +0.4 R, for the nearest elements)."
          % (N, centre_error, 4 * N, finer_error))

    plot(args.output, field_points, lines, steps / R, curves, R, I, N, names)
    print("\nPlot written to %s" % args.output)


def plot(path, field_points, lines, steps, curves, R, I, N, names):
    """Field along each displacement (series, direct sum, closed form on the
    axis) and the relative difference of series and direct sum, per field point."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {0: "tab:blue", 1: "tab:green", 2: "tab:red"}
    columns = len(lines) + 1
    fig, axes = plt.subplots(len(field_points), columns, figsize=(5.2 * columns, 3.4 * len(field_points)),
                             squeeze=False, constrained_layout=True)
    for row, (label, p0) in enumerate(field_points):
        error_ax = axes[row, -1]
        for col, (line, _, _) in enumerate(lines):
            ax = axes[row, col]
            from_series, direct, displaced = curves[label, line]
            scale = np.linalg.norm(direct, axis=1).max()
            for k in range(3):
                if np.abs(direct[:, k]).max() <= ROUND_OFF * scale:
                    continue
                ax.plot(steps, from_series[:, k] * 1e6, color=colours[k], label="%s series" % COMPONENTS[k])
                ax.plot(steps[::8], direct[::8, k] * 1e6, "o", color=colours[k], markersize=4,
                        fillstyle="none", label="%s direct sum" % COMPONENTS[k])
                difference = np.abs(from_series[:, k] - direct[:, k]) / scale
                error_ax.semilogy(steps, np.maximum(difference, 1e-17), color=colours[k],
                                  linestyle="-" if line == "dz" else "--",
                                  label="%s series - direct sum, along %s" % (COMPONENTS[k], line))
            if p0[0] == 0 and p0[1] == 0 and line == "dz":
                exact = axis_field(R, I, displaced[:, 2])
                ax.plot(steps, exact * 1e6, "k--", linewidth=1, label="closed form (circle)")
                error_ax.semilogy(steps, np.abs(direct[:, 2] - exact) / scale, "k--", linewidth=1,
                                  label="direct sum - closed form (%d elements)" % N)
            ax.set_title("%s (%g, %g, %g) mm, along %s" % ((label,) + tuple(1e3 * c for c in p0) + (line,)),
                         fontsize=10)
            ax.set_xlabel("%s / R" % line)
            ax.set_ylabel("field / \u00b5T")
            # Where the truncated series runs away, keep the scale of the field.
            shown = direct[:, [k for k in range(3) if np.abs(direct[:, k]).max() > ROUND_OFF * scale]]
            low, high = shown.min() * 1e6, shown.max() * 1e6
            ax.set_ylim(low - 0.15 * (high - low), high + 0.15 * (high - low))
            ax.grid(alpha=0.3)
            ax.legend(fontsize=7)
        error_ax.set_title("%s: |difference| / max |B| (floor 1e-17)" % label, fontsize=10)
        error_ax.set_xlabel("displacement / R")
        error_ax.grid(alpha=0.3, which="both")
        error_ax.legend(fontsize=7)
    fig.suptitle("Loop R = %g m, I = %g A, %d straight elements; series in %s from zel_c_backend"
                 % (R, I, N, " and ".join(names)))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()

"""A Helmholtz pair of ideal circular coils, its field at the centre as power
series, and how far those series reach.

Two circles of radius R carrying I, a distance R apart on the z axis
(zel_field.circle: the field of a thin circular wire to round-off). The
script prints
  * the field at the centre and its derivatives along the axis from the
    series in the field point's displacement (dx, dy, dz): the first and
    third vanish by symmetry, the second by the Helmholtz spacing, so the
    first one left is d^4 B_z / dz^4;
  * the sensitivities of the field at the centre to a shift of the upper
    coil, d B / d s along z (the spacing) and along x (a misalignment), and
    to a tilt of it about the x axis through its centre, d B / d t, from the
    field as a Series in those design variables (the coil rotated and moved
    by Series), checked against the pair rebuilt with the coil moved or
    rotated, and against the coil's own variables (a Variable that moves
    only the upper coil, a Turn that rotates only it);
and draws |B - B0| / |B0| in the xz plane, from the series about the centre
(order K in dx, dz) and from the field computed directly at every point,
side by side, with the convergence radius of the series (the distance from
the centre to the wires) marked: inside it the two agree, outside the
series diverges. The PNG goes to --output (default build/demo/helmholtz_map.png).

    PYTHONPATH=build/python .venv/bin/python examples/helmholtz_demo.py
        [--radius R] [--current I] [--order K] [--grid N] [--output FILE]
"""

from __future__ import annotations

import argparse
import math
import warnings
from pathlib import Path

import numpy as np

import zel_field


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radius", type=float, default=0.05, help="coil radius R in m")
    parser.add_argument("--current", type=float, default=10.0, help="current I in A")
    parser.add_argument("--order", type=int, default=20, help="order K of the map's series")
    parser.add_argument("--grid", type=int, default=101, help="grid points per side of the map")
    parser.add_argument("--output", default="build/demo/helmholtz_map.png", help="the PNG")
    args = parser.parse_args()
    R, I = args.radius, args.current

    lower = zel_field.circle(R, I, centre=(0, 0, -R / 2))
    upper = zel_field.circle(R, I, centre=(0, 0, R / 2))
    pair = lower + upper
    centre = [[0.0, 0.0, 0.0]]
    mu0 = 4e-7 * math.pi
    helmholtz = (4 / 5) ** 1.5 * mu0 * I / R

    print("Helmholtz pair: R = %g m, I = %g A, coils at z = +-R/2" % (R, I))
    axis = zel_field.field(pair, centre, ("x", "y", "z"), order=8)
    Bz = axis[0, 2].as_dict()
    B0 = Bz[(0, 0, 0)].real
    print("  B_z(0) = %.15e T   (closed form (4/5)^1.5 mu0 I / R = %.15e T)" % (B0, helmholtz))
    for k in range(1, 7):
        derivative = math.factorial(k) * Bz.get((0, 0, k), 0).real
        print("  d^%d B_z / dz^%d = %+.6e T/m^%d" % (k, k, derivative, k))
    print(
        "  nearest current from the centre: %.6f m (= R sqrt(5)/2: the series converge in"
        " a ball of that radius)" % axis.nearest[0]
    )

    # The upper coil tilted by t about the x axis through its centre, then
    # shifted by s_z (along the axis) and s_x (sideways): design variables
    # as Series, the field at the centre a Series in them.
    s_z, s_x, t = zel_field.variables(3, 4, names=("s_z", "s_x", "t"))
    tilted = upper.rotate(t, axis=(1, 0, 0), anchor=(0, 0, R / 2))
    moved_pair = lower + tilted.move(zel_field.stack([s_x, 0 * s_x, s_z]))
    moved = zel_field.field(moved_pair, centre)
    # The same by the coil's own variables (a Variable moving part 1, a Turn).
    shift_z = zel_field.Variable("z", moves="sources", sources=(1,), name="s_z")
    shift_x = zel_field.Variable("x", moves="sources", sources=(1,), name="s_x")
    tilt = zel_field.Turn(axis=(1, 0, 0), anchor=(0, 0, R / 2), parts=(1,), name="t")
    same = zel_field.field(pair, centre, (shift_z, shift_x, tilt), order=4)
    h = 1e-6

    def rebuilt(d: tuple[float, float, float], t: float = 0.0) -> np.ndarray:
        coil = lower + upper.rotate(t, (1, 0, 0), (0, 0, R / 2)).move(d)
        values: np.ndarray = zel_field.field(coil, centre).evaluate([])[0]
        return values

    print("Sensitivities of B at the centre to a shift and a tilt of the upper coil:")
    for name, row, direction, unit in (
        ("s_z", (1, 0, 0), (0, 0, 1.0), "T/m"),
        ("s_x", (0, 1, 0), (1.0, 0, 0), "T/m"),
        ("t", (0, 0, 1), None, "T/rad"),
    ):
        if direction is None:
            check = (rebuilt((0, 0, 0), h) - rebuilt((0, 0, 0), -h)) / (2 * h)
        else:
            step = np.array(direction) * h * R
            check = (rebuilt(tuple(step)) - rebuilt(tuple(-step))) / (2 * h * R)
        for c, label in enumerate(("B_x", "B_y", "B_z")):
            value = float(moved[0, c].partial(row).real)
            if abs(value) < 1e-12 * abs(B0) / R and abs(check[c]) < 1e-9 * abs(B0) / R:
                continue
            print(
                "  d %s / d %s = %+.9e %s   (central difference of rebuilt pairs %+.9e)"
                % (label, name, value, unit, check[c])
            )
    bz = moved[0, 2]
    print("  d^2 B_z / d s_z^2 = %+.6e T/m^2 (the Helmholtz spacing)" % bz.partial((2, 0, 0)).real)
    print("  d^2 B_z / d t^2 = %+.6e T/rad^2" % bz.partial((0, 0, 2)).real)
    print("  d^2 B_z / d s_z d t = %+.6e T/(m rad)" % bz.partial((1, 0, 1)).real)
    gap = max(
        abs(complex(moved[0, c].coeff(row)) - same[0, c].as_dict().get(row, 0))
        for c in range(3)
        for row in same[0, c].as_dict()
    )
    print("  Series route against Variable and Turn: largest coefficient difference %.1e" % gap)

    # The map: series about the centre in (dx, dz), and the direct field.
    series = zel_field.field(pair, centre, ("x", "z"), order=args.order)
    radius = float(series.nearest[0])
    span = 1.4 * R
    x = np.linspace(-span, span, args.grid)
    z = np.linspace(-span, span, args.grid)
    X, Z = np.meshgrid(x, z)
    displacements = np.stack([X.ravel(), Z.ravel()], axis=1)
    with warnings.catch_warnings():
        # The map reaches past the convergence radius on purpose.
        warnings.simplefilter("ignore", UserWarning)
        from_series = series.evaluate(displacements)[:, 0, :]
    grid = np.stack([X.ravel(), 0 * X.ravel(), Z.ravel()], axis=1)
    # Points within 2 % of R of a wire are left out of the direct map. The
    # circles' quadrature takes as many nodes as the nearest point of a call
    # needs, so the points go in bands of distance to the wires.
    distance = pair.distance(grid)[0]
    direct = np.full(grid.shape, np.nan)
    bands = [0.02 * R, 0.05 * R, 0.1 * R, 0.2 * R, 0.4 * R, np.inf]
    for near, far in zip(bands[:-1], bands[1:]):
        band = (distance > near) & (distance <= far)
        if band.any():
            direct[band] = zel_field.field(pair, grid[band]).evaluate([])
    b0 = series.evaluate([0.0, 0.0])[0]

    def relative(values: np.ndarray) -> np.ndarray:
        out: np.ndarray = (np.linalg.norm(values - b0, axis=1) / np.linalg.norm(b0)).reshape(
            X.shape
        )
        return out

    rel_series, rel_direct = relative(from_series), relative(direct)
    gaps = np.abs(from_series - direct).max(axis=1).reshape(X.shape) / np.linalg.norm(b0)
    print(
        "Map in the xz plane, series of order %d about the centre against the direct field,"
        " largest difference / |B0| within a fraction of the convergence radius:" % args.order
    )
    for fraction in (0.25, 0.5, 0.75, 0.9):
        inside = (np.hypot(X, Z) < fraction * radius) & np.isfinite(gaps)
        print("  %.2f of it: %.2e" % (fraction, gaps[inside].max()))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    fig, axes = plt.subplots(1, 3, figsize=(16, 5), constrained_layout=True)
    change, error = LogNorm(vmin=1e-6, vmax=1e1), LogNorm(vmin=1e-16, vmax=1e0)
    for ax, values, title, norm in (
        (axes[0], rel_series, "|B - B0| / |B0|, series of order %d" % args.order, change),
        (axes[1], rel_direct, "|B - B0| / |B0|, direct evaluation", change),
        (axes[2], gaps, "|B_series - B_direct| / |B0|", error),
    ):
        image = ax.pcolormesh(
            X / R,
            Z / R,
            np.clip(values, norm.vmin, norm.vmax),
            norm=norm,
            shading="auto",
            cmap="viridis",
        )
        theta = np.linspace(0, 2 * np.pi, 400)
        ax.plot(
            radius / R * np.cos(theta),
            radius / R * np.sin(theta),
            "w--",
            lw=1.2,
            label="convergence radius %.3f R" % (radius / R),
        )
        ax.plot([-1, 1, -1, 1], [-0.5, -0.5, 0.5, 0.5], "ro", ms=6, label="wires")
        ax.set_xlim(-span / R, span / R)
        ax.set_ylim(-span / R, span / R)
        ax.set_aspect("equal")
        ax.set_xlabel("x / R")
        ax.set_ylabel("z / R")
        ax.set_title(title)
        ax.legend(loc="lower left", fontsize=8)
        if ax is not axes[0]:
            fig.colorbar(image, ax=axes[:2] if ax is axes[1] else ax, label="relative to |B0|")
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=110)
    print("Map written to %s" % out)


if __name__ == "__main__":
    main()

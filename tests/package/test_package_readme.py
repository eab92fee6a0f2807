"""The README's Python example, run as written with the installed package."""

import re
import subprocess
import sys

import numpy as np

import zel_field
from conftest import ROOT


def readme_example():
    """The first fenced Python block of the README."""
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks, "the README has no ```python block"
    return blocks[0]


def test_example_takes_at_most_ten_lines():
    code = [
        line
        for line in readme_example().splitlines()
        if line.strip() and not line.strip().startswith("#")
    ]
    assert len(code) <= 10


def test_example_runs_and_prints_the_field_of_the_pair(tmp_path):
    child = subprocess.run(
        [sys.executable, "-c", readme_example()],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    first = child.stdout.splitlines()[0].split()
    R, I, N = 0.05, 10.0, 72
    coil = zel_field.join(
        zel_field.loop(R, I, N, centre=(0, 0, -R / 2)),
        zel_field.loop(R, I, N, centre=(0, 0, R / 2)),
    )
    expected = zel_field.direct_sum([[0.0, 0.0, 0.0]], *coil)[0, 2]
    assert first[0] == "6" and int(first[1]) > 1 and first[3] == "T"
    assert np.isclose(float(first[2]), expected, rtol=1e-12, atol=0)

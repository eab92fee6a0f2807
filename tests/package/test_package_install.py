"""The package as installed: imported from site-packages (not the source
tree), the extension, its stub and py.typed beside it, one version, and the
cmake --install layout. Then the wheel that `make test-package` built
(ZEL_WHEEL) and repaired (ZEL_REPAIRED_WHEEL, the one this interpreter's
venv installed): its platform tag, its contents, the same bytes with the
oldest NumPy supported, and `pip install` of the source tree into a clean
venv."""

import ast
import importlib.metadata
import json
import os
import re
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from pathlib import Path

import pytest

import zel_c_backend
import zel_field
from conftest import ROOT


def test_package_and_module_come_from_the_interpreters_site_packages():
    package_dir = Path(zel_field.__file__).resolve().parent
    site = package_dir.parent
    assert package_dir != ROOT / "python" / "zel_field", (
        "zel_field was imported from the source tree"
    )
    assert site == Path(sysconfig.get_paths()["purelib"]).resolve()
    assert Path(zel_c_backend.__file__).resolve().parent == site
    assert (site / "zel_c_backend.pyi").is_file()
    assert (package_dir / "py.typed").is_file()


def test_version_is_the_one_of_the_source_and_of_the_metadata():
    namespace = {}
    exec((ROOT / "python" / "zel_field" / "_version.py").read_text(), namespace)
    assert zel_field.__version__ == namespace["__version__"]
    assert importlib.metadata.version("zel_field") == zel_field.__version__


def test_stub_declares_exactly_the_module_functions():
    stub = ast.parse((ROOT / "python" / "zel_c_backend.pyi").read_text())
    declared = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    public = {
        name
        for name in dir(zel_c_backend)
        if not name.startswith("_") and callable(getattr(zel_c_backend, name))
    }
    assert public <= declared
    assert declared - public <= {"biot_savart_truncated_from_flat_numpy"}


def test_public_names_are_documented():
    for name in zel_field.__all__:
        if name != "__version__":
            assert getattr(zel_field, name).__doc__, name


@pytest.mark.skipif(
    "ZEL_CMAKE_BUILD_DIR" not in os.environ,
    reason="needs the CMake build directory (ZEL_CMAKE_BUILD_DIR)",
)
def test_cmake_install_puts_a_working_module_and_package_under_the_prefix(tmp_path):
    build = os.environ["ZEL_CMAKE_BUILD_DIR"]
    subprocess.run(
        ["cmake", "--install", build, "--prefix", str(tmp_path), "--component", "python"],
        check=True,
        capture_output=True,
    )
    site = tmp_path / "lib" / "python3.11" / "site-packages"
    assert (site / "zel_c_backend.pyi").is_file() and (site / "zel_field" / "py.typed").is_file()
    child = subprocess.run(
        [
            os.environ.get("ZEL_BASE_PYTHON", sys.executable),
            "-c",
            "import zel_field, zel_c_backend; print(zel_field.__file__);"
            "print(zel_c_backend.__file__);"
            "print(zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]]).evaluate([[]]).tolist())",
        ],
        env={"PYTHONPATH": str(site), "PATH": os.environ.get("PATH", "")},
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert child.returncode == 0, child.stderr
    package_file, module_file, value = child.stdout.splitlines()
    assert Path(package_file).parent.parent == site and Path(module_file).parent == site
    assert value == "[[[0.0, 1e-07, 0.0]]]"


@pytest.mark.parametrize("module", ["batch", "compute", "geometry", "series", "_threads"])
def test_docstring_examples_run(module):
    import doctest
    import importlib

    outcome = doctest.testmod(importlib.import_module("zel_field." + module))
    assert outcome.failed == 0


def needs(variable):
    """Skip unless `make test-package` set the environment variable."""
    return pytest.mark.skipif(
        variable not in os.environ, reason="needs %s (make test-package sets it)" % variable
    )


def wheel_names(path):
    """The file names in a wheel."""
    with zipfile.ZipFile(path) as wheel:
        return set(wheel.namelist())


@needs("ZEL_WHEEL")
@needs("ZEL_AUDITWHEEL")
def test_auditwheel_names_a_manylinux_tag_and_the_repaired_wheel_carries_it():
    shown = subprocess.run(
        [os.environ["ZEL_AUDITWHEEL"], "show", os.environ["ZEL_WHEEL"]],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    ).stdout
    tags = re.findall(r'"(manylinux_2_\d+_x86_64)"', shown)
    assert tags, shown
    repaired = Path(os.environ["ZEL_REPAIRED_WHEEL"]).name
    assert re.fullmatch(r"zel_field-[^-]+-cp311-cp311-.*%s.*\.whl" % tags[0], repaired), repaired
    wheel = importlib.metadata.distribution("zel_field").read_text("WHEEL")
    assert "Tag: cp311-cp311-%s" % tags[0] in wheel


@needs("ZEL_WHEEL")
def test_wheel_holds_the_module_the_stub_and_the_package_once():
    names = wheel_names(os.environ["ZEL_WHEEL"])
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    sources = sorted(path.name for path in (ROOT / "python" / "zel_field").glob("*.py"))
    assert "zel_c_backend" + suffix in names and "zel_c_backend.pyi" in names
    assert "zel_field/py.typed" in names
    assert (
        sorted(n.split("/")[1] for n in names if n.startswith("zel_field/") and n.endswith(".py"))
        == sources
    )
    assert not [n for n in names if "__pycache__" in n or n.startswith(("tests/", "build"))]


@needs("ZEL_WHEEL")
def test_wheel_was_built_by_the_pinned_build_backend():
    pins = dict(
        line.split("==")
        for line in (ROOT / "constraints.txt").read_text().splitlines()
        if "==" in line and not line.startswith("#")
    )
    with zipfile.ZipFile(os.environ["ZEL_WHEEL"]) as wheel:
        (name,) = [n for n in wheel.namelist() if n.endswith(".dist-info/WHEEL")]
        metadata = wheel.read(name).decode()
    assert "Generator: scikit-build-core %s" % pins["scikit_build_core"] in metadata, metadata


@needs("ZEL_REPAIRED_WHEEL")
def test_repaired_wheel_brings_the_openmp_runtime_it_links():
    names = wheel_names(os.environ["ZEL_REPAIRED_WHEEL"])
    assert [n for n in names if re.fullmatch(r"zel_field\.libs/libgomp[^/]*\.so[^/]*", n)], names


# A fixed batch through both kernels, from a directory outside the source
# tree: the digest of the result bytes, the NumPy version and where the
# package came from.
DIGEST_CHILD = """
import hashlib, json, math, sys
import numpy as np
import zel_c_backend, zel_field
from zel_field import batch
# The inputs from the C library's cos and sin, not NumPy's (whose last bits
# differ between NumPy versions).
n = 6
sources = [(batch.affine(0.1 * math.cos(k), {0: 0.01 * k}, 2),
            batch.constant(0.1 * math.sin(k), 2), batch.affine(0.01 * k, {1: 0.02}, 2))
           for k in range(n)]
dls = [(batch.affine(-math.sin(k), {1: 0.5j}, 2), batch.constant(math.cos(k), 2),
        batch.constant(0.25, 2)) for k in range(n)]
fields = [(batch.affine(0.3, {0: 1.0}, 2), batch.affine(0.05 * j, {1: 1.0}, 2),
           batch.constant(0.2, 2)) for j in range(3)]
flat = batch.pack_batch(sources, dls, fields, 2)
digest = hashlib.sha256()
for result in (zel_c_backend.biot_savart_c_from_flat_numpy(*flat),
               zel_c_backend.biot_savart_truncated_from_flat_numpy(*flat, 5)):
    for key in ("exponents", "coeffs", "shapes"):
        digest.update(key.encode() + result[key].tobytes())
print(json.dumps([digest.hexdigest(), np.__version__, zel_field.__file__]))
"""


def digest_in(python, cwd):
    """Run DIGEST_CHILD with `python` in `cwd`."""
    child = subprocess.run(
        [python, "-c", DIGEST_CHILD], capture_output=True, text=True, timeout=300, cwd=cwd
    )
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def oldest_numpy():
    """The lower bound of the numpy requirement in pyproject.toml."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    (bound,) = [
        re.fullmatch(r"numpy>=([\d.]+)", r)
        for r in project["dependencies"]
        if r.startswith("numpy")
    ]
    assert bound, project["dependencies"]
    return bound.group(1)


def make_venv(path):
    """A clean venv (no system site packages) at `path`; its interpreter."""
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(path)], check=True, timeout=300)
    return str(path / "bin" / "python")


def pip_install(python, *arguments):
    """pip install into the venv of `python` (the constraints of
    PIP_CONSTRAINT apply)."""
    child = subprocess.run(
        [python, "-m", "pip", "install", "-q", *arguments],
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert child.returncode == 0, child.stdout + child.stderr


@needs("ZEL_REPAIRED_WHEEL")
@pytest.mark.timeout(900)
def test_oldest_and_newest_numpy_give_the_same_bytes(tmp_path):
    here = digest_in(sys.executable, tmp_path)
    assert int(here[1].split(".")[0]) == 2, here
    old = make_venv(tmp_path / "venv-oldest-numpy")
    pip_install(old, "--no-deps", os.environ["ZEL_REPAIRED_WHEEL"])
    # The oldest NumPy is outside constraints.txt's pins: asked for exactly.
    child = subprocess.run(
        [old, "-m", "pip", "install", "-q", "numpy==" + oldest_numpy()],
        capture_output=True,
        text=True,
        timeout=900,
        env={
            k: v
            for k, v in os.environ.items()
            if k not in ("PIP_CONSTRAINT", "PIP_BUILD_CONSTRAINT")
        },
    )
    assert child.returncode == 0, child.stderr
    there = digest_in(old, tmp_path)
    assert there[1] == oldest_numpy()
    assert Path(there[2]).is_relative_to(tmp_path / "venv-oldest-numpy")
    assert there[0] == here[0]


@pytest.mark.skipif("ZEL_REPAIRED_WHEEL" not in os.environ, reason="part of make test-package")
@pytest.mark.timeout(900)
def test_pip_install_of_the_source_tree_into_a_clean_venv(tmp_path):
    python = make_venv(tmp_path / "venv")
    pip_install(python, str(ROOT))
    result = digest_in(python, tmp_path)
    assert Path(result[2]).is_relative_to(tmp_path / "venv")
    assert result[0] == digest_in(sys.executable, tmp_path)[0]

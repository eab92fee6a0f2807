"""The package as installed: imported from site-packages (not the source
tree), the extension, its stub and py.typed beside it, one version, and the
cmake --install layout."""

import ast
import importlib.metadata
import os
import subprocess
import sysconfig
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
            "/usr/bin/python3.11",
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


@pytest.mark.parametrize("module", ["batch", "compute", "geometry", "series"])
def test_docstring_examples_run(module):
    import doctest
    import importlib

    outcome = doctest.testmod(importlib.import_module("zel_field." + module))
    assert outcome.failed == 0

"""Loading the module: an interpreter of another minor version is refused
with ImportError at import, before the module exists."""

import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import zel_c_backend

# Load the module's file by path (its file name names 3.11, which another
# version would not look for), with lazy binding so that symbols the other
# version lacks do not stop the load before the entry point runs.
LOAD_CHILD = """
import importlib.machinery, importlib.util, json, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("zel_c_backend", sys.argv[1])
spec = importlib.util.spec_from_file_location("zel_c_backend", sys.argv[1], loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(json.dumps(["ImportError", str(error), sys.version]))
else:
    print(json.dumps(["loaded"]))
"""


def other_interpreters():
    """CPython 3.x interpreters other than 3.11 on this machine: on PATH, and
    those pyenv keeps, at most one per minor version."""
    found = {}
    names = ["python3.%d" % minor for minor in range(8, 15) if minor != 11]
    paths = [shutil.which(name) for name in names]
    paths += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    for path in filter(None, paths):
        try:
            version = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"],
                                     capture_output=True, text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if version and version != "(3, 11)":
            found.setdefault(version, path)
    return sorted(found.values())


INTERPRETERS = other_interpreters()


@pytest.mark.skipif(not INTERPRETERS, reason="no CPython other than 3.11 on this machine")
@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_interpreter_of_another_version_is_refused(interpreter):
    child = subprocess.run([interpreter, "-c", LOAD_CHILD, zel_c_backend.__file__],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    outcome, message, version = json.loads(child.stdout)
    assert outcome == "ImportError"
    assert message == ("Python version mismatch: module was compiled for Python 3.11, but the "
                       "interpreter version is incompatible: %s." % version)


def test_the_same_load_in_this_interpreter_succeeds():
    child = subprocess.run([sys.executable, "-c", LOAD_CHILD, zel_c_backend.__file__],
                           capture_output=True, text=True, timeout=120)
    assert json.loads(child.stdout) == ["loaded"], child.stderr

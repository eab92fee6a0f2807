"""Build step of the zel_field wheel: the extensions zel_c_backend and
zel_field._series come from the project's CMake (module targets only,
Release) and are copied, zel_c_backend with its type stub, beside and into
the package. Metadata lives in pyproject.toml.

ZEL_CMAKE_BUILD_DIR names a configured CMake build directory to reuse (the
Makefile passes build/); without it the build goes to build/wheel."""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# Extension name: (CMake target, its output path under the build directory
# without the suffix).
TARGETS = {
    "zel_c_backend": ("zel_c_backend", Path("backends") / "c" / "zel_c_backend"),
    "zel_field._series": ("zel_series_module", Path("backends") / "c" / "zel_field" / "_series"),
}


class CMakeExtension(build_ext):
    """Build the module with CMake and copy it to where setuptools wants it."""

    def build_extension(self, ext):
        build_dir = Path(os.environ.get("ZEL_CMAKE_BUILD_DIR") or ROOT / "build" / "wheel")
        if not (build_dir / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                            "-DCMAKE_BUILD_TYPE=Release", "-DZEL_BUILD_TESTS=OFF",
                            "-DZEL_BUILD_BENCHMARKS=OFF"], check=True)
        target_name, output = TARGETS[ext.name]
        subprocess.run(["cmake", "--build", str(build_dir), "--target", target_name,
                        "-j", str(os.cpu_count() or 2)], check=True)
        built = build_dir / (str(output) + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.exists():
            raise RuntimeError("the CMake build did not produce %s" % built)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        if ext.name == "zel_c_backend":
            shutil.copyfile(ROOT / "python" / "zel_c_backend.pyi",
                            target.parent / "zel_c_backend.pyi")


setup(
    ext_modules=[Extension(name, sources=[]) for name in TARGETS],
    cmdclass={"build_ext": CMakeExtension},
    options={"build": {"build_base": "build/setuptools"}},
)

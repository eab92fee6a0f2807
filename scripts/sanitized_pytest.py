"""Run the module's pytest suite against the sanitizer build (`make sanitize`).

The venv's python3.11 is not instrumented, the module is: GCC's AddressSanitizer
runtime is preloaded into the interpreter (LD_PRELOAD), and every process of
the run (pytest and the child interpreters that tests start) writes its
sanitizer reports into a log directory. The run fails when a test fails, when
any process reports an AddressSanitizer or UndefinedBehaviorSanitizer error
(the module is built with -fno-sanitize-recover=all, so such an error also
ends the process), or when a leak report names a frame of the module: its
sources, pybind11's headers or the shared object. Ignored are the
interpreter's own objects still held at exit (CPython does not free everything
when it ends) and pybind11's internals, made once per process and kept on
purpose.

    .venv/bin/python scripts/sanitized_pytest.py BUILD_DIR [pytest arguments, default tests/python]

BUILD_DIR/python is the build's stage: the sanitized module beside the package.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A frame in any of these is the module's.
MODULE_FRAMES = re.compile(r"%s/backends/c/|/pybind11/|zel_c_backend" % re.escape(str(ROOT)))
# pybind11 makes its internals (type objects, registries) once per interpreter
# and keeps them for the life of the process on purpose; they are no leak of a
# call.
PYBIND11_INTERNALS = "pybind11::detail::get_internals()"


def runtime(name):
    """Path of one of GCC's runtime libraries."""
    path = subprocess.run(["g++", "-print-file-name=%s" % name], capture_output=True, text=True,
                          check=True).stdout.strip()
    if not os.path.isabs(path):
        sys.exit("sanitized_pytest: g++ knows no %s" % name)
    return path


def reports(text):
    """Split a sanitizer log into its reports (blocks separated by blank lines)."""
    return [block for block in re.split(r"\n\s*\n", text) if block.strip()]


# The lines of a log that only frame its leak reports.
LEAK_FRAME = re.compile(r"=+\n|==\d+==ERROR: LeakSanitizer: detected memory leaks|"
                        r"SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.")


def check_logs(log_dir):
    """Return the problems found in the logs, and the number of leak reports
    ignored. Every report other than a leak report is a problem (an error, a
    failed check of the runtime); so is a leak report naming the module."""
    problems, ignored = [], 0
    for log in sorted(log_dir.iterdir()):
        for block in reports(log.read_text(errors="replace")):
            if re.match(r"\s*(Direct|Indirect) leak of", block):
                if MODULE_FRAMES.search(block) and PYBIND11_INTERNALS not in block:
                    problems.append("%s: leak from the module:\n%s" % (log.name, block))
                else:
                    ignored += 1
            elif LEAK_FRAME.sub("", block).strip():
                problems.append("%s:\n%s" % (log.name, block))
    return problems, ignored


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    log_dir = pathlib.Path(tempfile.mkdtemp(prefix="zel-sanitize-"))
    env = dict(os.environ)
    env.update({
        # libstdc++ too: the interpreter does not load it, and without it at
        # start-up the runtime cannot intercept C++ throws.
        "LD_PRELOAD": "%s %s" % (runtime("libasan.so"), runtime("libstdc++.so.6")),
        # Full stacks for every allocation, so that a leak shows who made it.
        # Exit status 0 after the interpreter's own leak reports, so that child
        # interpreters succeed; the verdict comes from the logs (any report
        # other than a leak fails the run, whatever the exit status).
        "ASAN_OPTIONS": "detect_leaks=1:fast_unwind_on_malloc=0:exitcode=0:log_path=%s/asan"
                        % log_dir,
        "UBSAN_OPTIONS": "print_stacktrace=1:log_path=%s/ubsan" % log_dir,
        "PYTHONPATH": str(build / "python"),
        # Tests that cannot run under the sanitizers (memory limits) skip.
        "ZEL_SANITIZED": "1",
    })
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    command += sys.argv[2:] or [str(ROOT / "tests" / "python")]
    status = subprocess.run(command, env=env, cwd=ROOT).returncode
    problems, ignored = check_logs(log_dir)
    for problem in problems:
        print(problem, file=sys.stderr)
    n_logs = len(list(log_dir.iterdir()))
    print("sanitized_pytest: %d sanitizer log(s), %d problem(s), %d leak report(s) of the "
          "interpreter itself ignored" % (n_logs, len(problems), ignored))
    if status == 0 and not problems:
        shutil.rmtree(log_dir)
    else:
        print("sanitized_pytest: logs kept in %s" % log_dir, file=sys.stderr)
    sys.exit(status or (1 if problems else 0))


if __name__ == "__main__":
    main()

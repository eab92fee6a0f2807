#!/usr/bin/env bash
# Create or bring up to date the project's venv: CPython 3.11 with what the
# Python side needs from PyPI (the build requirements, NumPy and every extra
# of pyproject.toml), each at the version constraints.txt pins. The
# interpreter is the first CPython 3.11 on PATH (python3.11, then python3);
# without one, Debian's python3.11 and python3.11-venv are installed first.
# Safe to run any number of times: with the venv up to date it installs
# nothing (a stamp in the venv records what was installed).
#
#   scripts/make-venv.sh [VENV]          default .venv
#   scripts/make-venv.sh --lock [VENV]   write constraints.txt afresh: the
#                                        newest releases, in a new venv
set -euo pipefail
cd "$(dirname "$0")/.."

lock=0
if [ "${1:-}" = "--lock" ]; then lock=1; shift; fi
venv=${1:-.venv}
constraints=constraints.txt

# Print the path of a CPython 3.11 with venv, ensurepip and its headers, or fail.
find_python() {
    local candidate path
    for candidate in python3.11 python3 /usr/bin/python3.11; do
        path=$(command -v "$candidate" 2>/dev/null) || continue
        if "$path" -c 'import ensurepip, os, sys, sysconfig, venv
headers = os.path.join(sysconfig.get_paths()["include"], "Python.h")
sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11)
         or not os.path.exists(headers))' 2>/dev/null
        then
            echo "$path"
            return 0
        fi
    done
    return 1
}

# Print the requirement names that the venv needs, from pyproject.toml: the
# build requirements, the dependencies and every extra.
requirements() {
    "$1" - <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as f:
    data = tomllib.load(f)
names = list(data["build-system"]["requires"]) + list(data["project"]["dependencies"])
for extra in data["project"].get("optional-dependencies", {}).values():
    names += extra
print("\n".join(dict.fromkeys(names)))
EOF
}

python=$(find_python) || {
    scripts/install-deps.sh python
    python=$(find_python) || { echo "make-venv: no CPython 3.11 with venv" >&2; exit 1; }
}

if [ "$lock" = 1 ]; then
    # The newest releases, whatever constraints the caller's environment names.
    unset PIP_CONSTRAINT PIP_BUILD_CONSTRAINT
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    "$python" -m venv "$tmp/venv"
    "$tmp/venv/bin/python" -m pip install -q --upgrade pip
    mapfile -t wanted < <(requirements "$tmp/venv/bin/python")
    "$tmp/venv/bin/python" -m pip install -q "${wanted[@]}"
    {
        echo "# Every version that make test installs from PyPI (the project's venv, the"
        echo "# build requirements of a wheel, the venvs of the package tests). Written by"
        echo "# scripts/make-venv.sh --lock (make lock) from the newest releases."
        "$tmp/venv/bin/python" -m pip freeze --all | grep -v -i '^zel[-_]field' | LC_ALL=C sort -f
    } > "$constraints"
    echo "make-venv: wrote $constraints"
    exit 0
fi

# A venv of another interpreter (or a broken one) is made anew.
if [ -x "$venv/bin/python" ] && ! "$venv/bin/python" -c 'import sys
sys.exit(sys.version_info[:2] != (3, 11) or sys.prefix == sys.base_prefix)' 2>/dev/null; then
    rm -rf "$venv"
fi
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"

stamp="$venv/.zel-installed"
want=$(cat pyproject.toml "$constraints" | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi
mapfile -t wanted < <(requirements "$venv/bin/python")
echo "make-venv: installing into $venv: ${wanted[*]}"
"$venv/bin/python" -m pip install -q -c "$constraints" pip
"$venv/bin/python" -m pip install -q -c "$constraints" "${wanted[@]}"
echo "$want" > "$stamp"

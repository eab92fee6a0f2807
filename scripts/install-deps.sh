#!/usr/bin/env bash
# Install the Debian packages a make target needs, and only those that are
# missing: the C++ toolchain and the native test tools. The Python side
# (NumPy, pybind11, pytest, dask, ...) comes from PyPI into the project's venv
# (scripts/make-venv.sh). Safe to run any number of times: with everything
# present it calls no package tool at all. Runs apt-get through sudo when not
# root.
#
#   scripts/install-deps.sh build      compiler, CMake, GoogleTest, Google Benchmark
#   scripts/install-deps.sh python     CPython 3.11 with venv and headers (only
#                                      where PATH has no CPython 3.11)
#   scripts/install-deps.sh hardening  build + clang, sanitizer runtimes, 32-bit toolchain,
#                                      qemu, valgrind
#   scripts/install-deps.sh bench      build + FLINT, the benchmarks' comparison anchor
#   scripts/install-deps.sh all        everything but python
set -euo pipefail

build=(make g++ cmake git libgtest-dev googletest libbenchmark-dev)
python=(python3.11 python3.11-venv python3.11-dev)
hardening=(clang libclang-rt-14-dev libomp-dev g++-multilib qemu-user valgrind)
bench=(libflint-dev)

wanted=()
for group in "${@:-build}"; do
    case "$group" in
        build) wanted+=("${build[@]}") ;;
        python) wanted+=("${python[@]}") ;;
        hardening) wanted+=("${build[@]}" "${hardening[@]}") ;;
        bench) wanted+=("${build[@]}" "${bench[@]}") ;;
        all) wanted+=("${build[@]}" "${hardening[@]}" "${bench[@]}") ;;
        *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Remove duplicates while keeping the order.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "install-deps: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Install the Debian packages a make target needs, and only those that are
# missing. Safe to run any number of times: with everything present it calls
# no package tool at all.
#
#   scripts/install-deps.sh build      compiler, CMake, Python 3.11, pybind11, NumPy, tests,
#                                      dask.distributed and tqdm (the package's cluster runs)
#   scripts/install-deps.sh demo       build + matplotlib for the demo's plot
#   scripts/install-deps.sh package    build + setuptools, pip, venv: pip install of the package
#   scripts/install-deps.sh hardening  build + clang, sanitizer runtimes, 32-bit toolchain, qemu
#   scripts/install-deps.sh bench      build + FLINT, the benchmarks' comparison anchor
#   scripts/install-deps.sh all        everything
set -euo pipefail

build=(make g++ cmake python3.11 python3.11-dev python3-numpy python3-pybind11 pybind11-dev
       python3-pytest libgtest-dev googletest libbenchmark-dev
       python3-distributed python3-dask python3-tqdm)
demo=(python3-matplotlib)
package=(python3-setuptools python3-wheel python3-pip python3-venv python3.11-venv)
hardening=(clang libclang-rt-14-dev libomp-dev g++-multilib qemu-user valgrind)
bench=(libflint-dev)

wanted=()
for group in "${@:-build}"; do
    case "$group" in
        build) wanted+=("${build[@]}") ;;
        demo) wanted+=("${build[@]}" "${demo[@]}") ;;
        package) wanted+=("${build[@]}" "${package[@]}") ;;
        hardening) wanted+=("${build[@]}" "${hardening[@]}") ;;
        bench) wanted+=("${build[@]}" "${bench[@]}") ;;
        all) wanted+=("${build[@]}" "${demo[@]}" "${package[@]}" "${hardening[@]}" "${bench[@]}") ;;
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

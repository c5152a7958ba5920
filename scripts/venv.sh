#!/usr/bin/env bash
# Makes (or refreshes) the virtual environment .venv-<python> with the kit
# built from this checkout and its test extras; prints the venv's path.
#   scripts/venv.sh 3.9 [constraints-file]
# With MIRN_SANITIZE=1 the kit is built with ASan and UBSan into .venv-<python>-sanitize.
# MIRN_WERROR=ON in the environment builds with compiler warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=${1:-3.9}
constraints=${2:-}
venv="$root/.venv-$version${constraints:+-$(basename "$constraints" .txt)}${MIRN_SANITIZE:+-sanitize}"
if [ -n "${MIRN_SANITIZE:-}" ]; then
  # Read by CMake when it first configures a build directory (the kit's and the probe's).
  export CXXFLAGS="${CXXFLAGS:-} -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
fi

find_python() {
  local candidates=("python$version") root
  for root in "${PYENV_ROOT:-$HOME/.pyenv}" "$(command -v pyenv >/dev/null && pyenv root || true)"; do
    [ -n "$root" ] && candidates+=("$root/versions/$version"*/bin/python)
  done
  for candidate in "${candidates[@]}"; do
    if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 \
       && "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
      command -v "$candidate"; return 0
    fi
  done
  echo "venv.sh: no CPython $version found (install it, e.g. with pyenv)" >&2
  return 1
}

{
  if [ ! -x "$venv/bin/python" ]; then
    "$(find_python)" -m venv "$venv"
    "$venv/bin/python" -m pip install -q -U pip
  fi
  pip_c=()
  [ -n "$constraints" ] && pip_c=(-c "$constraints")
  "$venv/bin/python" -m pip install -q "${pip_c[@]}" "scikit-build-core>=0.10" cmake ninja setuptools wheel
  # Without build isolation the constraints also hold for the build, and the
  # build directory makes a rebuild after a C++ edit incremental.
  "$venv/bin/python" -m pip install -q "${pip_c[@]}" --no-build-isolation \
    -Cbuild-dir="$root/build/$(basename "$venv")" -Ccmake.define.MIRN_WERROR="${MIRN_WERROR:-OFF}" "$root[test]"
} >&2
echo "$venv"

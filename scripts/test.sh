#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the test suite:
#   scripts/test.sh [--python 3.9] [--constraints FILE] [--werror] [--sanitize] [pytest args...]
# --sanitize builds the kit with ASan and UBSan (its own venv) and runs the suite
# with their runtimes preloaded into the interpreter, leak detection off.
# It builds the kit into its own virtual environment (.venv-<python>), so the
# first run takes a few minutes and later runs rebuild only what changed.
# --werror builds the kit (and its test module) with warnings as errors, as CI does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python_version=3.9
constraints=""
while [ $# -gt 0 ]; do
  case "$1" in
    --python) python_version=$2; shift 2 ;;
    --constraints) constraints=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --sanitize) export MIRN_SANITIZE=1; shift ;;
    --werror) export MIRN_WERROR=ON; shift ;;
    *) break ;;
  esac
done

"$root/scripts/setup.sh"
venv=$("$root/scripts/venv.sh" "$python_version" "$constraints")
cd "$root"
if [ -z "${MIRN_LOG_DIR:-}" ]; then
  # The kit's log file of this run, removed with it.
  MIRN_LOG_DIR=$(mktemp -d -t mirn-logs.XXXXXX)
  trap 'rm -rf "$MIRN_LOG_DIR"' EXIT
fi
export MIRN_LOG_DIR
if [ -n "${MIRN_SANITIZE:-}" ]; then
  export CXXFLAGS="${CXXFLAGS:-} -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  export LD_PRELOAD="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libubsan.so)"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
fi
set +e
"$venv/bin/python" -m pytest -p no:cacheprovider "$@"
rc=$?
set -e
if [ $rc -eq 5 ]; then
  echo "test.sh: no tests were collected" >&2
fi
exit $rc

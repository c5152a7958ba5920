#!/usr/bin/env bash
# Formats the C++ sources (src/ and tests/kit/) with the pinned clang-format of
# ci/format-requirements.txt and the root .clang-format, installed into .venv-format:
#   scripts/format.sh [--check] [FILE...]
# --check changes nothing: it lists what is not formatted and fails if anything is.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi

venv="$root/.venv-format"
{
  if [ ! -x "$venv/bin/python" ]; then
    python=$(command -v python3 || ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3 2>/dev/null | sort -V | tail -1)
    "${python:?format.sh: no python3 found}" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q -r "$root/ci/format-requirements.txt"
} >&2
clang_format="$venv/bin/clang-format"

cd "$root"
if [ $# -eq 0 ]; then
  mapfile -t files < <(find src \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f | sort; ls tests/kit/*.cpp)
else
  files=("$@")
fi

if [ $check -eq 0 ]; then
  exec "$clang_format" -i "${files[@]}"
fi
unformatted=()
for f in "${files[@]}"; do
  "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format.sh: $("$clang_format" --version | sed 's/ (.*//') would change these (scripts/format.sh FILE... formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format.sh: all ${#files[@]} files are formatted"

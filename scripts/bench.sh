#!/usr/bin/env bash
# Builds the kit into .venv-3.9 when needed and runs one benchmark of bench/:
#   scripts/bench.sh frame_path|envelope|wendro|nms [benchmark args...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${1:?usage: scripts/bench.sh NAME [args...] (NAME: $(cd "$root/bench" && ls *.py | sed 's/\.py$//' | tr '\n' ' '))}
shift
"$root/scripts/setup.sh"
venv=$("$root/scripts/venv.sh" 3.9)
export MIRN_LOG_DIR="${MIRN_LOG_DIR:-$(mktemp -d)}"
exec "$venv/bin/python" "$root/bench/$name.py" "$@"

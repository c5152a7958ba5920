#!/usr/bin/env bash
# Builds the kit into .venv-3.9 when needed and runs one benchmark of bench/:
#   scripts/bench.sh call_cost|drusket|envelope|fetch|frame_path|nms|wendro [benchmark args...]
# The kit's log file goes to build/logs/ (MIRN_LOG_DIR names another directory).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${1:?usage: scripts/bench.sh NAME [args...] (NAME: $(cd "$root/bench" && ls *.py | sed 's/\.py$//' | tr '\n' ' '))}
shift
"$root/scripts/setup.sh"
venv=$("$root/scripts/venv.sh" 3.9)
export MIRN_LOG_DIR="${MIRN_LOG_DIR:-$root/build/logs}"
exec "$venv/bin/python" "$root/bench/$name.py" "$@"

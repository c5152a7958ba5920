#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the example pipeline:
#   scripts/example.sh [--seconds 5] [--fps 30] [--debug-memory] [--out examples/out]
# Node-RED serves examples/flow.json; a video feed, a shape detector, a region
# filter and a video view, each its own program, take their keys, model and
# zones from it, hand frames over through Redis (the server at
# REDIS_HOST:REDIS_PORT, or a private redis-server when none answers there)
# and report their status over MQTT (the broker at MQTT_HOST:MQTT_PORT, or a
# private mosquitto). The detector fetches its model from two loopback
# servers that the runner starts. The view leaves last_frame.jpg and run.png
# in examples/out/, and the kit its log file in examples/out/logs/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for arg in "$@"; do
  case "$arg" in
    # The help needs neither the set-up nor the kit.
    -h | --help) exec python3 "$root/examples/pipeline.py" --help ;;
  esac
done
"$root/scripts/setup.sh"
echo "example: building the kit into .venv-3.9 (the first run takes a minute or two) ..." >&2
venv=$("$root/scripts/venv.sh" 3.9)
exec "$venv/bin/python" "$root/examples/pipeline.py" "$@"

#!/usr/bin/env bash
# Installs what the tests and examples need and is missing: redis-server,
# mosquitto and libmagic from the system's packages (when running as root),
# Node-RED from npm. Safe to run again: it only installs what is absent.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

missing=()
command -v redis-server >/dev/null || missing+=(redis-server)
command -v mosquitto >/dev/null || missing+=(mosquitto)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
ldconfig -p 2>/dev/null | grep 'libmagic\.so\.1' >/dev/null || missing+=(libmagic1)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "setup: please install ${missing[*]} with the system's package manager" >&2
    exit 1
  fi
fi

if [ ! -f "$root/tests/node_modules/node-red/package.json" ]; then
  echo "setup: installing Node-RED into tests/node_modules"
  (cd "$root/tests" && npm ci --no-audit --no-fund --loglevel=error)
fi

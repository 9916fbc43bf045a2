#!/usr/bin/env bash
# A's logs while an unpaired host floods its session port from one address (tests/lab, root):
# 16 dial loops, each attempt with a fresh identity, for 90 s, and a paired real program that
# connects meanwhile. Prints the log folder's growth, whether the start-up line survived and
# whether the paired session's lines are all there (bench/unpaired_logs.py).
# MARLUNE_BINARY runs another build (e.g. an older one); MARLUNE_LAB_TOOLS another flooding tool.
# Usage: bench/unpaired_logs.sh [SECONDS] [PARALLEL]
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "unpaired_logs: the lab's network namespaces need root"; exit 77; }
if [ -z "${MARLUNE_BINARY:-}" ]; then
  cmake --build build --target marlune marlune_lab_peer >/dev/null
  export MARLUNE_BINARY=$(pwd)/build/marlune
fi
export MARLUNE_LAB_TOOLS=${MARLUNE_LAB_TOOLS:-$(pwd)/build/tests/lab}
export PYTHONDONTWRITEBYTECODE=1
echo "program: $MARLUNE_BINARY; tools: $MARLUNE_LAB_TOOLS; $(uptime)"
python3 bench/unpaired_logs.py "$@"

#!/usr/bin/env bash
# CPU of the whole product: two programs in the lab (tests/lab, root), each with its own Xvfb,
# paired and connected. Prints each program's share of one core over 60 s idle with the session,
# over 60 s each while A's mouse drives B at 500 Hz and at 1000 Hz, and idle again once A's
# pointer came back (A's capture still running), each with its busiest threads by CPU and by
# wake-ups (wake-ups a second per thread name).
# Usage: bench/e2e_cpu.sh [idle]   (only the idle case; CPU_SECONDS sets the window)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "e2e_cpu: the lab's network namespaces need root"; exit 77; }
cmake --build build --target marlune marlune_lab_xprobe marlune_lab_xdrive marlune_lab_pngpixels >/dev/null
MARLUNE_BINARY=build/marlune MARLUNE_LAB_TOOLS=build/tests/lab PYTHONDONTWRITEBYTECODE=1 \
  python3 bench/e2e_lab.py cpu "$@"

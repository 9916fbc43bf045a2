#!/usr/bin/env bash
# One pointer move traced through both programs of the lab (tests/lab, root), each with its own
# Xvfb, A's mouse driving B: the programs' system calls recorded from outside with perf, matched
# with bench/e2e_pointer.c's own request and sighting instants; prints each stage's p50/p99 over
# a few hundred moves, one move's timeline, and CPU, context switches and system calls per move.
# RATE (first argument) is the moves' rate as bench/e2e_pointer.c takes it: 500 moves a second
# unless given, "6000-10000" for a 125 Hz mouse at random phase.
# With "profile", prints both programs' call-graph profile while A drives B instead.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "e2e_trace: the lab's network namespaces need root"; exit 77; }
command -v perf >/dev/null || { echo "e2e_trace: needs perf (linux-perf)"; exit 77; }
cmake --build build --target marlune marlune_lab_xprobe marlune_lab_xdrive marlune_lab_pngpixels >/dev/null
mkdir -p build/bench
cc -O2 -Wall -Wextra -Werror -o build/bench/e2e_pointer bench/e2e_pointer.c -lX11 -lXi -lXtst
uptime
export MARLUNE_BINARY=build/marlune MARLUNE_LAB_TOOLS=build/tests/lab PYTHONDONTWRITEBYTECODE=1
if [ "${1:-}" = profile ]; then
  python3 bench/e2e_lab.py profile
else
  python3 bench/e2e_lab.py trace build/bench/e2e_pointer ${1:+"$1"}
fi

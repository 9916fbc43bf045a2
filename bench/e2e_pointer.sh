#!/usr/bin/env bash
# Pointer latency of the whole product: two programs in the lab (tests/lab, root), each with its
# own Xvfb, A's mouse driving B. bench/e2e_pointer.c pushes 1 px moves into A's "Xvfb mouse" and
# times each until B's pointer shows it, at three rates (125 Hz at random phase, 6-10 ms apart;
# 500 Hz; 1000 Hz): idle, and while 20 MiB clipboard images cross between the same two
# programs; the same tool on A alone (500 Hz) is the floor of the rig.
# Prints one line per case (p50, p99, max over 5,000 moves).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "e2e_pointer: the lab's network namespaces need root"; exit 77; }
cmake --build build --target marlune marlune_lab_xprobe marlune_lab_xdrive marlune_lab_pngpixels >/dev/null
mkdir -p build/bench
cc -O2 -Wall -Wextra -Werror -o build/bench/e2e_pointer bench/e2e_pointer.c -lX11 -lXi -lXtst
MARLUNE_BINARY=build/marlune MARLUNE_LAB_TOOLS=build/tests/lab PYTHONDONTWRITEBYTECODE=1 \
  python3 bench/e2e_lab.py pointer build/bench/e2e_pointer

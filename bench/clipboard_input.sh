#!/usr/bin/env bash
# What clipboard images cost the input path over loopback, with the transport's settings:
# build/bench/clipboard_input measures the one-way delay of 38-byte datagrams and the round
# trip of a small frame on a bidirectional stream, idle and while 20 MiB images are sent back
# to back. Prints its figures and the loaded/idle ratio of each p99 (goal: at most 2).
#
#   bench/clipboard_input.sh [samples, default 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target clipboard_input >/dev/null
out=$(build/bench/clipboard_input --samples="${1:-2000}")
echo "$out"
value() { echo "$out" | sed -n "s/^$1=//p"; }
for what in datagram frame_rtt; do
  echo "$what p99 loaded/idle: $(echo "scale=2; $(value loaded_${what}_p99_us) / $(value idle_${what}_p99_us)" | bc) (goal <= 2)"
done

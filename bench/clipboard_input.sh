#!/usr/bin/env bash
# What clipboard images cost the input path, with the transport's settings:
# build/bench/clipboard_input measures the one-way delay of 38-byte datagrams and the round
# trip of a small frame on a bidirectional stream, idle and while 20 MiB images are sent back
# to back. Prints its figures and the loaded/idle ratio of each p99 (goal on loopback: at most
# 2), first over loopback, then (as root) between two network namespaces joined by a veth pair
# shaped to 50 Mbit/s with tbf on both ends, as a fast LAN link is.
#
#   bench/clipboard_input.sh [samples, default 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
samples=${1:-2000}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target clipboard_input >/dev/null

report() {  # label, then the bench's arguments
  local label=$1 out
  shift
  out=$(build/bench/clipboard_input --samples="$samples" "$@")
  echo "== $label"
  echo "$out"
  value() { echo "$out" | sed -n "s/^$1=//p"; }
  for what in datagram frame_rtt; do
    echo "$what p99 loaded/idle: $(echo "scale=2; $(value loaded_${what}_p99_us) / $(value idle_${what}_p99_us)" | bc)"
  done
}

report "loopback (goal: loaded p99 <= 2x idle p99)"

if [ "$(id -u)" -ne 0 ] || ! command -v tc >/dev/null; then
  echo "== 50 Mbit/s veth: skipped (needs root and tc)"
  exit 0
fi
a="mbench$$-a"
b="mbench$$-b"
cleanup() { ip netns del "$a" 2>/dev/null || true; ip netns del "$b" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add ca netns "$a" type veth peer name cb netns "$b"
ip -n "$a" addr add 169.254.78.2/24 dev ca
ip -n "$b" addr add 169.254.78.3/24 dev cb
for side in "$a ca" "$b cb"; do
  set -- $side
  ip -n "$1" link set lo up
  ip -n "$1" link set "$2" up
  # netem is not available on this kernel; tbf gives the rate and a bounded queue.
  tc -n "$1" qdisc add dev "$2" root tbf rate 50mbit burst 32kbit latency 50ms
done
report "veth shaped to 50 Mbit/s (tbf rate 50mbit burst 32kbit latency 50ms)" \
  --a=169.254.78.2 --b=169.254.78.3 --netns-a="$a" --netns-b="$b"

#!/usr/bin/env bash
# Throughput and datagram latency of the QUIC layer, compared with Debian's ngtcp2 example pair.
#
#   bench/quic_throughput.sh [runs]
#
# 1. build/bench/quic_throughput: 1 GiB over one bidirectional stream between two endpoints on
#    two threads (loopback, the peer transport's settings), and the one-way delay of 10,000
#    38-byte datagrams sent at 500 per second (first run only).
# 2. gtlsserver/gtlsclient (packages ngtcp2-server, ngtcp2-client: the same ngtcp2 and GnuTLS)
#    downloading a 1 GiB file over HTTP/3 on loopback.
# Each side takes the best of `runs` (default 3); the last line is the throughput ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
bytes=$((1 << 30))

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target quic_throughput >/dev/null

best() { awk 'NR == 1 || $1 < m { m = $1 } END { print m }'; }

ours=()
for i in $(seq "$runs"); do
  dgrams=0
  [ "$i" -eq 1 ] && dgrams=${DATAGRAMS:-10000}
  out=$(build/bench/quic_throughput --bytes=$bytes --datagrams=$dgrams)
  echo "$out" | grep '^datagram' || true
  ours+=("$(echo "$out" | sed -n 's/^stream_seconds=//p')")
done
our_s=$(printf '%s\n' "${ours[@]}" | best)

for tool in gtlsserver gtlsclient certtool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir "$tmp/htdocs"
fallocate -l $bytes "$tmp/htdocs/file" 2>/dev/null || head -c $bytes /dev/zero >"$tmp/htdocs/file"
certtool --generate-privkey --key-type=ecdsa --outfile "$tmp/key.pem" >/dev/null 2>&1
printf 'cn = localhost\nexpiration_days = 2\nsigning_key\n' >"$tmp/template"
certtool --generate-self-signed --load-privkey "$tmp/key.pem" --template "$tmp/template" \
  --outfile "$tmp/cert.pem" >/dev/null 2>&1
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
gtlsserver -q -d "$tmp/htdocs" 127.0.0.1 "$port" "$tmp/key.pem" "$tmp/cert.pem" >/dev/null 2>&1 &
server_pid=$!
sleep 0.5
theirs=()
for i in $(seq "$runs"); do
  start=$(date +%s.%N)
  gtlsclient -q --exit-on-all-streams-close 127.0.0.1 "$port" "https://127.0.0.1:$port/file" \
    >/dev/null 2>&1
  end=$(date +%s.%N)
  theirs+=("$(echo "$end - $start" | bc)")
done
their_s=$(printf '%s\n' "${theirs[@]}" | best)

mib=$((bytes >> 20))
echo "quic_throughput: $mib MiB in ${our_s} s = $(echo "scale=1; $mib / $our_s" | bc) MiB/s"
echo "gtlsclient/gtlsserver: $mib MiB in ${their_s} s = $(echo "scale=1; $mib / $their_s" | bc) MiB/s"
echo "ratio (ours / example pair): $(echo "scale=2; $their_s / $our_s" | bc)"

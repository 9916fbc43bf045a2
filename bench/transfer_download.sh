#!/usr/bin/env bash
# A file download through the transfer endpoint, compared with Debian's ngtcp2 example pair.
#
#   bench/transfer_download.sh [folder on disk, default: a new folder in the system temp dir]
#
# 1. build/bench/transfer_download: a 1 GiB random file shared by one TransferEndpointService
#    and fetched by another through download_file over loopback into the folder; the saved
#    copy's b3sum is compared with the source's.
# 2. gtlsserver/gtlsclient (packages ngtcp2-server, ngtcp2-client) fetching the same file over
#    HTTP/3 on loopback, as bench/quic_throughput.sh runs them: once discarding what arrives,
#    once with --download into the same folder.
# Prints seconds and MB/s of each, the folder's file system type and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bytes=${TRANSFER_BYTES:-$((1 << 30))}

for tool in gtlsserver gtlsclient certtool b3sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)"; exit 1; }
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target transfer_download >/dev/null

tmp=$(mktemp -d)
folder=${1:-$tmp/out}
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -p "$tmp/htdocs" "$folder"
head -c "$bytes" /dev/urandom >"$tmp/htdocs/file"
want=$(b3sum --no-names "$tmp/htdocs/file")
fs_type=$(stat -f -c %T "$folder")
mb=$(echo "scale=1; $bytes / 1000000" | bc)

out=$(build/bench/transfer_download --source="$tmp/htdocs/file" --target="$folder" --work="$tmp/work-XXXXXX")
echo "$out"
ours=$(echo "$out" | sed -n 's/^download_seconds=//p')
saved=$(echo "$out" | sed -n 's/^saved=//p')
got=$(b3sum --no-names "$saved")
[ "$got" = "$want" ] && echo "b3sum: equal" || { echo "b3sum: DIFFERENT ($got, want $want)"; exit 1; }
rm -f "$saved"

certtool --generate-privkey --key-type=ecdsa --outfile "$tmp/key.pem" >/dev/null 2>&1
printf 'cn = localhost\nexpiration_days = 2\nsigning_key\n' >"$tmp/template"
certtool --generate-self-signed --load-privkey "$tmp/key.pem" --template "$tmp/template" \
  --outfile "$tmp/cert.pem" >/dev/null 2>&1
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
gtlsserver -q -d "$tmp/htdocs" 127.0.0.1 "$port" "$tmp/key.pem" "$tmp/cert.pem" >/dev/null 2>&1 &
server_pid=$!
sleep 0.5
fetch() {  # extra gtlsclient flags -> seconds
  local start end
  start=$(date +%s.%N)
  gtlsclient -q --exit-on-all-streams-close "$@" 127.0.0.1 "$port" \
    "https://127.0.0.1:$port/file" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
discard=$(fetch)
download=$(fetch --download="$folder")
[ -f "$folder/file" ] && rm -f "$folder/file"

echo "folder: $folder ($fs_type)"
echo "download_file: $mb MB in $ours s = $(echo "scale=1; $mb / $ours" | bc) MB/s"
echo "gtlsclient discarding: $mb MB in $discard s = $(echo "scale=1; $mb / $discard" | bc) MB/s"
echo "gtlsclient --download: $mb MB in $download s = $(echo "scale=1; $mb / $download" | bc) MB/s"
echo "ratio (throughput, ours / pair discarding; goal >= 0.8): $(echo "scale=2; $discard / $ours" | bc)"
echo "ratio (throughput, ours / their --download): $(echo "scale=2; $download / $ours" | bc)"

#!/usr/bin/env bash
# Builds the multicast DNS message decoder's libFuzzer target with clang 14 (address and
# undefined behaviour sanitizers) outside the CMake build and runs it. Not part of the default
# test run. Usage: tests/fuzz/run_mdns_fuzz.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out/mdns-corpus"
source tests/fuzz/build_fuzzer.sh
build_fuzzer "$out/mdns_message_fuzz" tests/fuzz/mdns_message_fuzz.cpp src/platform/mdns/message.cpp \
  src/util/text.cpp
# Seed with a query and an announcement so the search starts past the header.
seed() { printf "$2" > "$out/mdns-corpus/$1"; }
seed query '\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x08_marlune\x04_udp\x05local\x00\x00\x0c\x00\x01'
seed answer '\x00\x00\x84\x00\x00\x00\x00\x02\x00\x00\x00\x00\x08_marlune\x04_udp\x05local\x00\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x04\x01m\xc0\x0c\x01m\xc0\x0c\x00\x21\x80\x01\x00\x00\x00\x78\x00\x08\x00\x00\x00\x00\x60\xf0\xc0\x1b'
exec "$out/mdns_message_fuzz" -max_total_time="$seconds" -max_len=9000 "$@" "$out/mdns-corpus"

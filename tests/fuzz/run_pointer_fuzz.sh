#!/usr/bin/env bash
# Builds the pointer datagram check's libFuzzer target with clang 14 (address and undefined
# behaviour sanitizers) outside the CMake build and runs it. Not part of the default test run.
# Usage: tests/fuzz/run_pointer_fuzz.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out/pointer-corpus"
source tests/fuzz/build_fuzzer.sh
build_fuzzer "$out/pointer_datagram_fuzz" \
  tests/fuzz/pointer_datagram_fuzz.cpp src/transport/pointer/datagram.cpp
# Seed with one valid datagram so the search starts past the header check.
printf 'MQD1\x02\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x07' \
  > "$out/pointer-corpus/golden"
exec "$out/pointer_datagram_fuzz" -max_total_time="$seconds" -max_len=64 "$@" "$out/pointer-corpus"

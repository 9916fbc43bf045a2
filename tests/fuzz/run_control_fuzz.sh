#!/usr/bin/env bash
# Builds the control frame decoder's libFuzzer target with clang 14 (address and undefined
# behaviour sanitizers) outside the CMake build and runs it. Not part of the default test run.
# Usage: tests/fuzz/run_control_fuzz.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out/corpus"
source tests/fuzz/build_fuzzer.sh
build_fuzzer "$out/control_frame_fuzz" \
  tests/fuzz/control_frame_fuzz.cpp src/transport/control/codec.cpp \
  src/protocol/keyboard_key.cpp src/protocol/key_table.cpp src/util/utf8.cpp -- -licuuc
# Seed with one valid frame of a few kinds so the search starts past the header checks.
seed() { printf "$2" > "$out/corpus/$1"; }
seed heartbeat 'MQC1\x01\x30\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x01'
seed reliable 'MQC1\x01\x2c\x00\x00\x00\x1e\x00\x00\x00\x00\x00\x00\x00\x03\x14\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x00\x04\x01'
seed sync 'MQC1\x01\x13\x00\x00\x00\x19\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x1d\x01\x02\x00\x04\x81'
seed result 'MQC1\x01\x2b\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x07\x01\x01\x00\x04busy'
seed begin 'MQC1\x01\x29\x00\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00\x07\x01\x00\x07\xa1\x20'
exec "$out/control_frame_fuzz" -max_total_time="$seconds" -max_len=4096 "$@" "$out/corpus"

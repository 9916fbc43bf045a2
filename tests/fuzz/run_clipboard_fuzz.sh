#!/usr/bin/env bash
# Builds the PNG reader's and the clipboard-image header's libFuzzer targets with clang 14
# (address and undefined behaviour sanitizers) outside the CMake build and runs each for the
# given time. Not part of the default test run.
# Usage: tests/fuzz/run_clipboard_fuzz.sh [seconds each, default 60] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out/png-corpus" "$out/clipboard-header-corpus"
source tests/fuzz/build_fuzzer.sh
build_fuzzer "$out/png_reader_fuzz" tests/fuzz/png_reader_fuzz.cpp src/platform/png/png.cpp -- -lspng
build_fuzzer "$out/clipboard_header_fuzz" tests/fuzz/clipboard_header_fuzz.cpp \
  src/transport/clipboard_image_header.cpp
# Seeds: a 1x1 RGBA PNG and one valid header.
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDAT\x78\x9c\x63\x60\x60\x60\x60\x00\x00\x00\x05\x00\x01\xa5\xf6\x45\x40\x00\x00\x00\x00IEND\xaeB`\x82' \
  > "$out/png-corpus/one-pixel"
printf 'KLCI\x01\x00\x00\x00\x00\x10\x00\x00\x00\x10\x00\x00\x04\x00' > "$out/clipboard-header-corpus/valid"
"$out/png_reader_fuzz" -max_total_time="$seconds" -max_len=65536 "$@" "$out/png-corpus"
exec "$out/clipboard_header_fuzz" -max_total_time="$seconds" -max_len=64 "$@" \
  "$out/clipboard-header-corpus"

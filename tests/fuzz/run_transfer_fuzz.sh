#!/usr/bin/env bash
# Builds one libFuzzer target of the transfer endpoint's stream code (address and undefined
# behaviour sanitizers) outside the CMake build and runs it: "request" feeds the serving side's
# request-line reader, "response" the downloading side's response reader. Coroutine code, so
# built with clang 16 unoptimised, as run_inbound_fuzz.sh explains. Not part of the default
# test run.
# Usage: tests/fuzz/run_transfer_fuzz.sh request|response [seconds, default 60] [libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?request or response}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
case "$target" in request|response) ;; *) echo "unknown target: $target" >&2; exit 2 ;; esac
if ! command -v clang++-16 > /dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -q clang-16 libclang-rt-16-dev > /dev/null
fi
out=build-fuzz
export CXX_FUZZ=clang++-16
export FUZZ_OBJ_DIR="$out/obj16"
source tests/fuzz/build_fuzzer.sh
fuzz_cxx_flags+=(-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -O0)
sources=("tests/fuzz/transfer_${target}_fuzz.cpp")
for f in stream cache record names; do sources+=("src/transfer/$f.cpp"); done
for f in json utf8 io hex random clock thread text wire; do sources+=("src/util/$f.cpp"); done
for f in log rotating_log_writer renderer_log launch; do sources+=("src/diagnostics/$f.cpp"); done
for f in runtime wait_queue mutex notify task_group time; do
  sources+=("src/platform/runtime/$f.cpp")
done
sources+=(src/platform/crypto/blake3.cpp src/platform/crypto/wipe.cpp
  src/platform/crypto/sodium_init.cpp)
build_fuzzer "$out/transfer_${target}_fuzz" "${sources[@]}" -- -licuuc -lsodium -pthread
corpus="$out/transfer-$target-corpus"
mkdir -p "$corpus"
seed() { printf "$2" > "$corpus/$1"; }
if [ "$target" = request ]; then
  seed get 'GET 0123abcdef0123456789abcdef012345\n'
  seed crlf 'GET 0123abcdef0123456789abcdef012345\r\n'
  seed short 'GE'
else
  seed ok '\x01\x00\x00\x00\x00\x00\x00\x00\x0a0123456789'
  seed error '\x00\x00\x00\x00\x05nope!'
  seed long '\x01\x00\x00\x00\x00\x00\x00\x00\x0a0123456789extra'
fi
exec "$out/transfer_${target}_fuzz" -max_total_time="$seconds" -max_len=1024 "$@" "$corpus"

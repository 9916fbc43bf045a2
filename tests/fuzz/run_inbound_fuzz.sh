#!/usr/bin/env bash
# Builds the inbound control loop's libFuzzer target (address and undefined behaviour
# sanitizers) outside the CMake build and runs it. The loop is coroutine code, which clang 14
# cannot compile against libstdc++ 12, so this target uses clang 16 (installed when missing).
# Not part of the default test run.
# Usage: tests/fuzz/run_inbound_fuzz.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
if ! command -v clang++-16 > /dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -q clang-16 libclang-rt-16-dev > /dev/null
fi
out=build-fuzz
mkdir -p "$out/inbound-corpus"
export CXX_FUZZ=clang++-16
export FUZZ_OBJ_DIR="$out/obj16"
source tests/fuzz/build_fuzzer.sh
# asio does not detect clang's coroutine support with libstdc++; tell it. Optimised, clang 16
# mis-builds asio's coroutine frames here (runs fail now and then with an uninitialised
# std::optional flag or a null awaitable thread, never again from the same input, while the
# g++ build of the same loop stays clean under ASan and TSan); unoptimised it does not.
fuzz_cxx_flags+=(-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -O0)
sources=(tests/fuzz/inbound_loop_fuzz.cpp)
for f in codec lease handoff_state channel handshake controller inbound heartbeat; do
  sources+=("src/transport/control/$f.cpp")
done
for f in runtime_kind keyboard_key key_table input_json input_state injector; do
  sources+=("src/protocol/$f.cpp")
done
for f in json utf8 io hex base64 random clock thread persisted_switch text wire; do
  sources+=("src/util/$f.cpp")
done
for f in log rotating_log_writer renderer_log launch; do sources+=("src/diagnostics/$f.cpp"); done
for f in runtime wait_queue mutex notify task_group time; do
  sources+=("src/platform/runtime/$f.cpp")
done
sources+=(src/transport/metrics/metrics.cpp)
build_fuzzer "$out/inbound_loop_fuzz" "${sources[@]}" -- -licuuc -pthread
# Seeds (first byte: the pacer places the pointer): a handoff, Shift and the left button held,
# a renewal and a key; and a cancel of that handoff.
seed() { printf "$2" > "$out/inbound-corpus/$1"; }
begin='MQC1\x01\x29\x00\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x07\xa1\x20'
held='MQC1\x01\x2c\x00\x00\x00\x1e\x00\x00\x00\x00\x00\x00\x00\x01\x14\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x00\xe1\x01'
held+='MQC1\x01\x2c\x00\x00\x00\x1b\x00\x00\x00\x00\x00\x00\x00\x01\x11\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01'
renew='MQC1\x01\x2e\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01'
key='MQC1\x01\x2c\x00\x00\x00\x1e\x00\x00\x00\x00\x00\x00\x00\x01\x14\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x00\x04\x01'
cancel='MQC1\x01\x2a\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x01'
seed placed "\x01$begin$held$renew$key"
seed refused "\x00$begin$held$key"
seed cancelled "\x01$begin$held$cancel$key"
exec "$out/inbound_loop_fuzz" -max_total_time="$seconds" -max_len=1024 "$@" "$out/inbound-corpus"

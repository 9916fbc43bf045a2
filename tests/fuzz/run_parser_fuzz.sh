#!/usr/bin/env bash
# Builds one libFuzzer target for a reader of peer or file input with clang 14 (address and
# undefined behaviour sanitizers) outside the CMake build and runs it. Not part of the default
# test run.
# Usage: tests/fuzz/run_parser_fuzz.sh TARGET [seconds, default 60] [extra libFuzzer flags...]
#   TARGET: pairing_frame pairing_identity pairing_control identity_proof trusted_store manifest
#           (or "build" to build all six and run none)
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?target}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
out=build-fuzz
source tests/fuzz/build_fuzzer.sh

# What the readers reach: the helpers, the log, the crypto the pairing and transport messages
# use, and the services' own sources. The linker keeps only what a target calls.
common=(src/util/json.cpp src/util/utf8.cpp src/util/io.cpp src/util/hex.cpp src/util/random.cpp
  src/util/text.cpp src/util/wire.cpp
  src/util/clock.cpp src/util/thread.cpp
  src/diagnostics/log.cpp src/diagnostics/launch.cpp src/diagnostics/renderer_log.cpp
  src/diagnostics/rotating_log_writer.cpp
  src/platform/crypto/blake3.cpp src/platform/crypto/ed25519.cpp
  src/platform/crypto/field25519.cpp src/platform/crypto/sha256.cpp
  src/platform/crypto/sodium_init.cpp src/platform/crypto/wipe.cpp
  src/platform/crypto/noise/noise.cpp src/platform/crypto/noise/primitives.cpp
  src/settings/i18n.cpp src/identity/identity.cpp src/identity/derive.cpp src/identity/names.cpp
  src/pairing/protocol.cpp src/pairing/error.cpp src/pairing/socket.cpp src/pairing/store.cpp)
libs=(-lsodium -lb2 -licuuc)

build_one() {  # name -> build-fuzz/<name>_fuzz
  local extra=()
  case "$1" in
    identity_proof) extra=(src/transport/auth.cpp) ;;
    manifest) extra=(src/transfer/record.cpp) ;;
    pairing_frame|pairing_identity|pairing_control|trusted_store) ;;
    *) echo "unknown target: $1" >&2; exit 2 ;;
  esac
  build_fuzzer "$out/$1_fuzz" "tests/fuzz/$1_fuzz.cpp" "${extra[@]}" "${common[@]}" -- "${libs[@]}"
}

all=(pairing_frame pairing_identity pairing_control identity_proof trusted_store manifest)
if [ "$target" = build ]; then
  # The shared objects first, FUZZ_JOBS at a time (default 2), then each target.
  export -f fuzz_object
  export CXX_FUZZ
  printf '%s\n' "${common[@]}" src/transport/auth.cpp src/transfer/record.cpp \
      $(printf 'tests/fuzz/%s_fuzz.cpp\n' "${all[@]}") |
    FUZZ_FLAGS="${fuzz_cxx_flags[*]}" xargs -P "${FUZZ_JOBS:-2}" -I{} \
      bash -c 'fuzz_cxx_flags=($FUZZ_FLAGS); fuzz_object "$1" >/dev/null' _ {}
  for t in "${all[@]}"; do build_one "$t"; done
  exit 0
fi
build_one "$target"

corpus="$out/$target-corpus"
mkdir -p "$corpus"
# Seeds: one valid input of each kind, so the search starts past the first checks.
seed() { printf '%s' "$2" > "$corpus/$1"; }
key=$(printf '1,%.0s' {1..31})1
sig=$(printf '2,%.0s' {1..63})2
nonce=$(printf '3,%.0s' {1..31})3
case "$target" in
  pairing_frame)
    printf '\x00\x00\x00\x03abc\x00\x00\x00\x01z' > "$corpus/two"
    printf '\x00\x00\x00\x00' > "$corpus/empty-frame"
    printf '\x00\x01\x00\x00' > "$corpus/too-long" ;;
  pairing_identity)
    seed hello "{\"public_key\":[$key],\"display_name\":\"Desk\",\"signature\":[$sig]}"
    seed with-code "{\"public_key\":[$key],\"display_name\":\"Desk\",\"signature\":[$sig],\"pairing_code\":\"123456\"}" ;;
  pairing_control)
    seed confirm '"Confirm"'
    seed reject '{"Reject":{"code":"busy","reason":"later"}}' ;;
  identity_proof)
    body="{\"version\":1,\"role\":\"initiator\",\"public_key\":[$key],\"nonce\":[$nonce],\"signature\":[$sig]}"
    printf '\x00\x00\x01\x00%s' "$body" > "$corpus/object"
    printf '\x00\x00\x01\x00[1,"responder",[%s],[%s],[%s]]' "$key" "$nonce" "$sig" > "$corpus/array" ;;
  trusted_store)
    seed one "{\"schema_version\":1,\"devices\":[{\"device_id\":\"mq-abc\",\"display_name\":\"Desk\",\"fingerprint\":\"AB:CD\",\"public_key\":\"$(printf '5a%.0s' {1..32})\",\"paired_at_millis\":1700000000000}]}"
    seed empty '{"schema_version":1,"devices":[]}' ;;
  manifest)
    seed one '{"files":{"f1":{"file_id":"f1","file_name":"a.txt","file_size":3,"fast_hash":"ab","created_at_millis":1,"is_instant":false,"cache_path":"/c/a","source_path":"/s/a","uploader_device_id":"mq-1","uploader_device_name":"Desk"}}}' ;;
esac
exec "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=70000 "$@" "$corpus"

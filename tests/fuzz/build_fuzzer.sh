# Shared by the run_*_fuzz.sh scripts (sourced, not run): builds one libFuzzer target with
# clang 14 and the address and undefined-behaviour sanitizers, outside the CMake build.
# Usage: build_fuzzer OUTPUT SOURCE... [-- LINK_FLAGS...]
build_fuzzer() {
  local output=$1
  shift
  local sources=() links=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do sources+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  links=("$@")
  local cxx=${CXX_FUZZ:-clang++-14}
  # compat/ supplies std::expected, which clang 14 cannot compile from libstdc++ 12.
  "$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -isystem tests/fuzz/compat -Isrc -DFMT_SHARED \
    "${sources[@]}" -lfmt "${links[@]}" -o "$output"
}

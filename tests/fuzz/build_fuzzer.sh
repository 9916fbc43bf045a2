# Shared by the run_*_fuzz.sh scripts (sourced, not run): builds one libFuzzer target with
# clang 14 and the address and undefined-behaviour sanitizers, outside the CMake build.
# Each source is compiled once into build-fuzz/obj/ (or $FUZZ_OBJ_DIR) and again only when it
# or a header it includes changed, so the targets that share the services' sources build them once.
# Usage: build_fuzzer OUTPUT SOURCE... [-- LINK_FLAGS...]
fuzz_cxx_flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined
  -isystem tests/fuzz/compat -Isrc -DFMT_SHARED -DASIO_STANDALONE -DASIO_NO_DEPRECATED)

fuzz_object() {  # source -> prints the object path, compiling it when out of date
  local source=$1 cxx=${CXX_FUZZ:-clang++-14}
  local object="${FUZZ_OBJ_DIR:-build-fuzz/obj}/${source%.cpp}.o"
  local deps="${object%.o}.d"
  local stale=1
  if [ -f "$object" ] && [ -f "$deps" ]; then
    stale=0
    # The depfile lists the source and every header it read.
    for dep in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$deps"); do
      if [ "$dep" -nt "$object" ]; then stale=1; break; fi
    done
  fi
  if [ "$stale" -eq 1 ]; then
    mkdir -p "$(dirname "$object")"
    "$cxx" "${fuzz_cxx_flags[@]}" -fsanitize=fuzzer-no-link,address,undefined \
      -MMD -MF "$deps" -c "$source" -o "$object" >&2 || return 1
  fi
  echo "$object"
}

build_fuzzer() {
  local output=$1
  shift
  local objects=() links=() object
  local cxx=${CXX_FUZZ:-clang++-14}
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    object=$(fuzz_object "$1") || return 1
    objects+=("$object")
    shift
  done
  [ $# -gt 0 ] && shift
  links=("$@")
  # compat/ supplies std::expected, which clang 14 cannot compile from libstdc++ 12.
  "$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -lfmt "${links[@]}" -o "$output"
}

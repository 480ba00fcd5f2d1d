#!/usr/bin/env bash
# Builds and runs the fuzz targets (libFuzzer with the address and undefined-behaviour
# sanitizers, clang 14).
#
#   fuzz.sh build <folder>                     configure and build the targets there
#   fuzz.sh run <folder> <name> [seconds] [libFuzzer options...]
#                                              run fuzz_<name> from its seeds
#   fuzz.sh all <folder> [seconds]             build, then run every target in turn
#
# A run starts from the seeds in seeds/<name>/ and keeps what it finds new in
# <folder>/corpus/<name>/, so longer runs go on where the last one stopped; a failing
# input is written to <folder>/artifacts/. Seconds default to $QM_FUZZ_SECONDS, else 5
# (what the test command runs). For a long run by hand, for example:
#   tests/fuzz/fuzz.sh build build/fuzz
#   tests/fuzz/fuzz.sh run build/fuzz bmp 3600 -jobs=4 -workers=4
# A failing input is replayed with: build/fuzz/fuzz_bmp <file>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

usage() { sed -n '2,17p' "$0" >&2; exit 2; }

build() {
  local dir=$1
  local cxx
  cxx=$(command -v clang++-14 || command -v clang++ || true)
  if [ -z "$cxx" ]; then
    echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$here" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j"${QM_FUZZ_JOBS:-$(nproc)}"
}

run() {
  local dir=$1 name=$2 seconds=${3:-${QM_FUZZ_SECONDS:-5}}
  shift 3 || shift $#
  local program="$dir/fuzz_$name"
  [ -x "$program" ] || { echo "fuzz.sh: $program is not built" >&2; exit 1; }
  [ -d "$here/seeds/$name" ] || { echo "fuzz.sh: no seeds in $here/seeds/$name" >&2; exit 1; }
  mkdir -p "$dir/corpus/$name" "$dir/artifacts"
  # The first folder receives what the run finds; the seeds are only read.
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name-" "$@" "$dir/corpus/$name" "$here/seeds/$name"
}

case "${1:-}" in
  build) [ $# -eq 2 ] || usage; build "$2" ;;
  run) [ $# -ge 3 ] || usage; run "${@:2}" ;;
  all)
    [ $# -ge 2 ] || usage
    build "$2"
    for source in "$here"/*_fuzz.cpp; do
      name=$(basename "$source" _fuzz.cpp)
      echo "== $name"
      run "$2" "$name" "${3:-${QM_FUZZ_SECONDS:-5}}"
    done
    ;;
  *) usage ;;
esac

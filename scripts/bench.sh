#!/usr/bin/env bash
# Builds the benchmarks (preset "bench": release build with KV_BENCH=ON) and
# runs them. The comparison program's peers (RapidJSON, zstd, msgpack-cxx,
# Protocol Buffers) are installed here with apt-get when missing; the library
# itself never needs them.
#
#   scripts/bench.sh                 the comparison table (default sizes)
#   scripts/bench.sh compare ARGS    the comparison with options (--help)
#   scripts/bench.sh suite ARGS      the Google Benchmark suite (ARGS go to it)
#   scripts/bench.sh host ARGS       the Python package (with and without its
#                                    accelerator) against json + zstd from Python
#   scripts/bench.sh before [--commit REV] ARGS
#                                    the main job's fleet through this package and
#                                    through the package of commit REV (over this
#                                    library file and over REV's own), in turns
#   scripts/bench.sh build           only install and build
source "$(dirname "$0")/common.sh"
kv_base_packages
what="${1:-compare}"
[ $# -gt 0 ] && shift
if [ "$what" = host ]; then
    # Only the library file and the accelerator (release build); the peer is
    # libzstd, which the benchmark reaches through ctypes.
    kv_need_packages libzstd-dev
    dir="$(kv_build release kv_python_package)"
    exec "$(kv_python)" "$ROOT/bench/host_bench.py" \
        --module "$(ls "$dir"/korvantessel_tamrel.cpython-313-*.so)" "$@"
fi
if [ "$what" = before ]; then
    # The package before the accelerator and the pure-path rework, unless
    # another commit is named: its Python files taken from history, run over
    # this tree's library file and over that commit's own, which is built
    # once into build/before-REV (only the library target).
    rev=e798e42
    if [ "${1:-}" = --commit ]; then
        [ $# -ge 2 ] || { echo "usage: $0 before [--commit REV] [args...]" >&2; exit 2; }
        rev="$2"
        shift 2
    fi
    dir="$(kv_build release kv_python_package)"
    then_src="$ROOT/build/before-$rev"
    if [ ! -f "$then_src/CMakeLists.txt" ]; then
        mkdir -p "$then_src"
        git -C "$ROOT" archive "$rev" | tar -x -C "$then_src"
    fi
    cmake --preset release -S "$then_src" -DKV_BUILD_TESTS=OFF >/dev/null
    cmake --build "$then_src/build/release" -j"$(nproc)" --target korvantessel_tamrel >&2
    earlier="$(mktemp -d)"
    trap 'rm -rf "$earlier"' EXIT
    git -C "$ROOT" archive "$rev" python/korvantessel | tar -x -C "$earlier"
    cp -r "$earlier/python/korvantessel" "$earlier/korvantessel_before_all"
    mv "$earlier/python/korvantessel" "$earlier/korvantessel_before"
    "$(kv_python)" "$ROOT/bench/host_before.py" --before "$earlier" --label "the package at $rev" \
        --module "$(ls "$dir"/korvantessel_tamrel.cpython-313-*.so)" \
        --before-module "$(ls "$then_src"/build/release/korvantessel_tamrel.cpython-313-*.so)" "$@"
    exit
fi
kv_need_packages libbenchmark-dev rapidjson-dev libzstd-dev libmsgpack-cxx-dev \
    libprotobuf-dev protobuf-compiler
dir="$(kv_build bench)"
case "$what" in
    compare) exec "$dir/bench/kv_compare" "$@" ;;
    suite) exec "$dir/bench/kv_bench" "$@" ;;
    build) ;;
    *) echo "usage: $0 [compare|suite|host|before|build] [args...]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Builds what the main job needs (the library file and the Python package's
# parts, no tests) and runs it: examples/demo.py. Extra arguments go to the
# demo (try --help).
source "$(dirname "$0")/common.sh"
kv_step "checking build packages" kv_base_packages
py="$(kv_python)"
dir="$(kv_build release kv_python_package)"
module="$(ls "$dir"/korvantessel_tamrel.cpython-313-*.so)"
exec "$py" "$ROOT/examples/demo.py" --module "$module" "$@"

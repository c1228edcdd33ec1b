#!/usr/bin/env bash
# Builds the library (release) and runs the main job: examples/demo.py.
# Extra arguments go to the demo (try --help).
source "$(dirname "$0")/common.sh"
kv_base_packages
dir="$(kv_build release)"
py="$(kv_python)"
module="$(ls "$dir"/korvantessel_tamrel.cpython-313-*.so)"
exec "$py" "$ROOT/examples/demo.py" --module "$module" "$@"

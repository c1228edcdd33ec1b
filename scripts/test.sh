#!/usr/bin/env bash
# Builds and runs every test: C++ unit tests, the C header check, the export
# list check and the Python host tests (release build), then the unit tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer; after the release tests, the short scale-out cluster run
# (scripts/cluster.sh). Pass preset names to run only those (e.g. "release").
source "$(dirname "$0")/common.sh"
kv_base_packages
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan)
for preset in "${presets[@]}"; do
    echo "== $preset"
    kv_build "$preset" >/dev/null
    (cd "$ROOT" && ctest --preset "$preset" -j"$(nproc)")
    if [ "$preset" = release ]; then
        echo "== cluster (NATS JetStream scale-out, short run)"
        "$ROOT/scripts/cluster.sh"
    fi
done

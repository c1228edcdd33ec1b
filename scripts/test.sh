#!/usr/bin/env bash
# Builds and runs every test: C++ unit tests, the C header check, the export
# list checks, the Python host tests, the install and pip tests (release
# build) and the README's shell commands, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer;
# after the release tests, the durable contexts' crash test (scripts/crash_test.sh,
# shorter with CI=true) and the short scale-out cluster run (scripts/cluster.sh).
# Pass preset names to run only those (e.g. "release"). Ends with one line
# per build and check and the total, "N passed, N failed", as its last line.
source "$(dirname "$0")/common.sh"
kv_step "checking build packages" kv_base_packages
py="$(kv_python)"
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan)
results=()
for preset in "${presets[@]}"; do
    echo "== $preset"
    junit="$ROOT/build/$preset/ctest-results.xml"
    rm -f "$junit"
    if kv_build "$preset" >/dev/null; then
        (cd "$ROOT" && ctest --preset "$preset" -j"$(nproc)" --output-junit "$junit") || true
        results+=("$preset=$junit")
    else
        results+=("$preset-build=failed")
    fi
    if [ "$preset" = release ]; then
        echo "== README commands"
        if "$py" "$ROOT/tests/readme/readme_commands.py"; then
            results+=("readme-commands=passed")
        else
            results+=("readme-commands=failed")
        fi
        echo "== crash test (durable contexts)"
        if "$ROOT/scripts/crash_test.sh"; then
            results+=("crash-test=passed")
        else
            results+=("crash-test=failed")
        fi
        echo "== cluster (NATS JetStream scale-out, short run)"
        if "$ROOT/scripts/cluster.sh"; then
            results+=("cluster=passed")
        else
            results+=("cluster=failed")
        fi
    fi
done
echo "== summary"
exec "$py" "$ROOT/scripts/test_summary.py" "${results[@]}"

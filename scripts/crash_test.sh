#!/usr/bin/env bash
# Crash test of durable contexts (docs/durable.md): writers killed with
# SIGKILL at random moments across the levels (none, group, each) and modes
# (receiver; sender with outbox; worker-style transactions with a position),
# then machine crashes rebuilt from the journal's recorded writes and syncs.
# Each recovered directory must load with the state after some prefix of the
# calls, holding every call reported durable; no confirmed packet may be lost
# and no packet sent against a missing base.
#
#   scripts/crash_test.sh            1,000 kills and 60 calls per crash recording
#   CI=true scripts/crash_test.sh    the short form: 180 kills and 25 calls
#   scripts/crash_test.sh --seed N   repeats a run's kill timing
#
# Ends with one line "N passed, N failed".
source "$(dirname "$0")/common.sh"
set +e

SEED=$RANDOM$RANDOM
while [ $# -gt 0 ]; do
    case "$1" in
        --seed) SEED="$2"; shift ;;
        -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
KILLS=1000
CALLS=60
if [ "${CI:-}" = true ]; then
    KILLS=180
    CALLS=25
fi

kv_step "checking build packages" kv_base_packages || exit 1
dir="$(kv_build release kv_durable_crash)" || { echo "0 passed, 1 failed"; exit 1; }
prog="$dir/tests/kv_durable_crash"
passed=0
failed=0
for run in "kill $KILLS" "machine $CALLS"; do
    echo "== $run"
    out="$("$prog" $run "$SEED" 2>&1)"
    echo "$out"
    last="$(tail -n 1 <<<"$out")"
    if [[ "$last" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
        passed=$((passed + BASH_REMATCH[1]))
        failed=$((failed + BASH_REMATCH[2]))
    else
        failed=$((failed + 1))
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

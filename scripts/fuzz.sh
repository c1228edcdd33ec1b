#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz": clang-14, ASan + UBSan) and
# runs them.
#
#   scripts/fuzz.sh --smoke            every harness briefly from its seed corpus
#                                      (the CI step; about two minutes on 2 cores)
#   scripts/fuzz.sh [--time S] [-j N] [harness...]
#                                      longer runs (default 300 s each), keeping
#                                      what they learn in build/fuzz-work/corpus
#
# Each run starts from the committed seeds in fuzz/corpus/<harness>; leaks are
# findings too (LeakSanitizer is on). Prints executions and findings per
# harness; exits non-zero when anything was found. Reproduce a finding with
#   build/fuzz/fuzz/fuzz_<harness> build/fuzz-work/findings/<harness>/<file>
source "$(dirname "$0")/common.sh"

smoke=0
secs=300
jobs=1
names=()
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1; secs=7; jobs=2 ;;
        --time) secs="$2"; shift ;;
        -j) jobs="$2"; shift ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) names+=("$1") ;;
    esac
    shift
done

kv_base_packages
kv_need_packages clang-14 libclang-rt-14-dev
bin="$(kv_build fuzz)/fuzz"
work="$ROOT/build/fuzz-work"
if [ ${#names[@]} -eq 0 ]; then
    for f in "$bin"/fuzz_*; do names+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

dict_of() {
    case "$1" in
        decompose|fusion_roundtrip) echo "$ROOT/fuzz/dict/reading.dict" ;;
        run_json|decompress_json|registry_load|json_roundtrip) echo "$ROOT/fuzz/dict/json.dict" ;;
    esac
}

# One harness: its log goes to $work/logs/<name>.log.
run_one() {
    local name="$1" corpus findings sandbox dict args
    corpus="$work/corpus/$name"
    findings="$work/findings/$name"
    sandbox="$work/sandbox/$name"
    [ "$smoke" = 1 ] && corpus="$work/smoke-corpus/$name" && rm -rf "$corpus"
    rm -rf "$sandbox" "$findings"
    mkdir -p "$corpus" "$findings" "$sandbox" "$work/logs"
    args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$findings/")
    dict="$(dict_of "$name")"
    [ -n "$dict" ] && args+=(-dict="$dict")
    # Harnesses that write registry files keep them under their own TMPDIR.
    (cd "$sandbox" && TMPDIR="$sandbox" ASAN_OPTIONS="detect_leaks=1" \
        "$bin/fuzz_$name" "${args[@]}" "$corpus" "$ROOT/fuzz/corpus/$name" \
        >"$work/logs/$name.log" 2>&1) || true
    find "$corpus" -type f | wc -l >"$work/logs/$name.units"
    rm -rf "$sandbox"
}
export -f run_one dict_of
export work smoke secs bin ROOT

mkdir -p "$work"
start=$(date +%s)
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-22s %12s %8s %9s\n' harness executions corpus findings
for name in "${names[@]}"; do
    log="$work/logs/$name.log"
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' || true)
    found=$(find "$work/findings/$name" -type f | wc -l)
    crashed=$(grep -cE '^==[0-9]+==ERROR|runtime error:|invariant violated|deadly signal' "$log" || true)
    if [ -z "$execs" ] || [ "$found" -gt 0 ] || [ "$crashed" -gt 0 ]; then
        status=1
        [ -z "$execs" ] && execs="(no stats)"
    fi
    units=$(cat "$work/logs/$name.units" 2>/dev/null || echo 0)
    printf '%-22s %12s %8s %9s\n' "$name" "$execs" "$units" "$found"
done
echo "fuzzing took $(( $(date +%s) - start )) s; logs in $work/logs"
[ "$status" = 0 ] || echo "FINDINGS: see the logs and $work/findings" >&2
exit "$status"

#!/usr/bin/env bash
# Instructions per reading of the batch pipeline, the JSON decompression,
# the JSON run and the fact compression alone, counted by valgrind's
# callgrind over fixed work (kv_instr: the steady state of a generated fleet,
# 200 sources x 19 ticks after a first tick that registers the templates).
# Instruction counts do not depend on other load on the machine, so they
# show regressions that timings hide in noise.
#
#   scripts/callgrind.sh [--sources N] [--ticks N] [--seed N]
#   KV_CALLGRIND_KEEP=DIR scripts/callgrind.sh   also keeps the profiles in DIR
#                                                 (read them with callgrind_annotate)
source "$(dirname "$0")/common.sh"
kv_base_packages
kv_need_packages valgrind libbenchmark-dev
dir="$(kv_build bench)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
keep="${KV_CALLGRIND_KEEP:-}"
if [ -n "$keep" ]; then mkdir -p "$keep"; fi

printf '%-26s %14s %10s %16s\n' "path" "instructions" "readings" "instr/reading"
for pass in pipeline decompress json_run compress; do
    fn="kvb_${pass}_pass"
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$fn" \
        --callgrind-out-file="$work/$pass.out" \
        "$dir/bench/kv_instr" "$@" >"$work/$pass.txt" 2>"$work/$pass.err"
    ir="$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$pass.err")"
    read -r n failed < <(sed -n "s/^${pass}_readings \([0-9]*\) failed \([0-9]*\)/\1 \2/p" "$work/$pass.txt")
    if [ -z "$ir" ] || [ -z "$n" ] || [ "$n" -eq 0 ]; then
        echo "$pass: no measurement (see $work/$pass.err)" >&2
        cat "$work/$pass.err" >&2
        exit 1
    fi
    [ "$failed" -ne 0 ] && echo "warning: $pass: $failed readings failed" >&2
    awk -v f="$fn" -v ir="$ir" -v n="$n" 'BEGIN { printf "%-26s %14s %10s %16.0f\n", f, ir, n, ir / n }'
    if [ -n "$keep" ]; then cp "$work/$pass.out" "$keep/callgrind.$pass.out"; fi
done

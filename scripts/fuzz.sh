#!/usr/bin/env bash
# Fuzzes the JSON rewriter, the MessagePack check and the document digest
# with libFuzzer (targets and seed corpora in tests/fuzz/), each target for
# SECONDS, default 600, one after the other.
#
#   scripts/fuzz.sh [SECONDS]
#
# Inputs that reach new code are kept in build/fuzz/corpus/TARGET for later
# runs; the committed seeds are never changed. An input that crashes or fails
# a target's checks is saved in build/fuzz/findings/ and fails the command;
# `build/fuzz/TARGET_fuzzer FILE` runs it again.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=${1:-600}
build="$BUILD_ROOT/fuzz"

install_debian_packages $CLANG_DEBIAN_PACKAGES
log "building the fuzz targets with clang $CLANG_VERSION"
quiet cmake -S "$ROOT/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION"
quiet cmake --build "$build" -j "$(nproc)"
mkdir -p "$build/findings" "$build/logs"

# fuzz TARGET [LIBFUZZER_OPTION...]: runs TARGET_fuzzer for $seconds from the
# seeds in tests/fuzz/corpus/TARGET, and prints what it did, or its report
# when it found something.
fuzz() {
    local target=$1 corpus="$build/corpus/$1" output="$build/logs/$1.log" status=0
    shift
    mkdir -p "$corpus"
    log "fuzzing $target for ${seconds}s (log: $output)"
    # A hang of 10 s on one input is a finding too.
    UBSAN_OPTIONS="print_stacktrace=1" "$build/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "$@" \
        "$corpus" "$ROOT/tests/fuzz/corpus/$target" >"$output" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        # From the first line of the report: the target's own words, a
        # sanitizer's, or libFuzzer's.
        local first
        first=$(grep -n -m 1 -E '^\*\*\* |ERROR: |runtime error: ' "$output" | cut -d: -f1)
        sed -n "${first:-1},\$p" "$output" | head -n 40 >&2
        grep -h 'Test unit written to' "$output" >&2
        echo "error: $target failed (exit status $status); its log: $output" >&2
        return 1
    fi
    local runs coverage
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$output")
    coverage=$(grep -o 'cov: [0-9]*' "$output" | tail -n 1 | cut -d' ' -f2)
    echo "$target: $runs inputs in ${seconds}s, $coverage coverage points, $(ls "$corpus" | wc -l) inputs in its corpus, no finding"
}

failed=0
fuzz json_rewrite -dict="$ROOT/tests/fuzz/json.dict" || failed=1
fuzz msgpack_check || failed=1
fuzz document_digest || failed=1
fuzz trace_index || failed=1
exit "$failed"

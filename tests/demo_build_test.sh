#!/usr/bin/env bash
# `make demo` builds what the demo runs (zedo, the library, the host stand-in
# and its Kafka module) and no test or benchmark, even where GoogleTest and
# Google Benchmark are installed. Read from make's dry run and ninja's
# list of the commands those targets need.
set -euo pipefail
source_dir="${ZEDO_SOURCE_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_line=$(make -s -n -C "$source_dir" demo BUILD="$work/build" | grep '^cmake --build ')
[ -n "$build_line" ] || { echo "FAILED: make demo runs no cmake --build" >&2; exit 1; }
targets=$(sed -n 's/.*--target \(.*\)$/\1/p' <<<"$build_line")
[ -n "$targets" ] || { echo "FAILED: make demo builds everything: $build_line" >&2; exit 1; }
cmake -S "$source_dir" -B "$work/build" -G Ninja >/dev/null
# shellcheck disable=SC2086
ninja -C "$work/build" -t commands $targets >"$work/plan"
fail=0
if grep -E '_test|_bench|gtest|gmock|testsupport' "$work/plan" >&2; then
  echo "FAILED: make demo builds tests or benchmarks (above)" >&2
  fail=1
fi
for output in bin/zedo lib/libzedodozovud.so lib/libzedohost.so lib/libzedohost_kafka.so; do
  grep -q "$output" "$work/plan" || { echo "FAILED: make demo does not build $output" >&2; fail=1; }
done
exit $fail

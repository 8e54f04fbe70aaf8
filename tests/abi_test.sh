#!/usr/bin/env bash
# The library's ABI is the one recorded in abi/libzedodozovud.abi: the ten
# functions under their version node, with the types of the public headers.
# Any difference abidiff reports fails: a compatible addition and an
# incompatible change alike are made on purpose, with a new record and the
# version change they need (README, "The ABI and its record").
set -euo pipefail
# grep -q would stop reading at the first match, and under pipefail the
# writer's SIGPIPE would turn a match into a failure.
matches() { grep "$@" >/dev/null; }
build="${ZEDO_BUILD_DIR:?}"
source_dir="${ZEDO_SOURCE_DIR:?}"
lib="$build/lib/libzedodozovud.so"
record="$source_dir/abi/libzedodozovud.abi"

# Instrumentation changes what the compiler records of the types (and the
# record is taken from a normal build): sanitizer builds are not compared.
if readelf -d "$lib" | matches -E 'NEEDED.*lib(asan|tsan)'; then
  echo "skipped: a sanitizer build; the ABI is compared in the normal build" >&2
  exit 77
fi
if ! readelf -S "$lib" | matches '\.debug_info'; then
  echo "skipped: $lib has no debug information (build type without -g); abidiff needs it" >&2
  exit 77
fi
command -v abidiff >/dev/null || { echo "FAILED: abidiff (abigail-tools) is not installed" >&2; exit 1; }

report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
abidiff --headers-dir2 "$source_dir/include/zedodozovud" --drop-private-types \
  "$record" "$lib" >"$report" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$report" >&2
  if [ $((status & 8)) -ne 0 ]; then
    echo "FAILED: an incompatible ABI change; it needs a new SONAME major version" >&2
  elif [ $((status & 4)) -ne 0 ]; then
    echo "FAILED: the ABI changed; a compatible addition needs a new version node and minor version" >&2
  else
    echo "FAILED: abidiff could not compare (status $status)" >&2
  fi
  echo "If the change is meant: change the version, then scripts/update-abi and commit abi/" >&2
  exit 1
fi

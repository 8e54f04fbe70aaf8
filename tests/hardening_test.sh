#!/usr/bin/env bash
# The library, the tool and the host stand-in are built hardened: stack
# protector, stack clash protection, control-flow protection, FORTIFY (not in
# sanitizer builds, where the sanitizers intercept the same functions), full
# RELRO with immediate binding. Read from the ELF files themselves: program
# headers and dynamic flags, imported symbols, the compiler's record of its
# options in the debug information, the GNU property note; and, as a second
# opinion, Debian's hardening-check where it is installed.
set -euo pipefail
# grep -q would stop reading at the first match, and under pipefail the
# writer's SIGPIPE would turn a match into a failure.
matches() { grep "$@" >/dev/null; }
build="${ZEDO_BUILD_DIR:?}"
files="lib/libzedodozovud.so lib/libzedohost.so lib/libzedohost_kafka.so lib/libzedo_commands.so bin/zedo"
fail=0
failed() { echo "FAILED: $*" >&2; fail=1; }

sanitized=0
if readelf -d "$build/lib/libzedodozovud.so" | matches -E 'NEEDED.*lib(asan|tsan)'; then
  sanitized=1
fi

# Debian 12's glibc start files (crti.o, crtn.o) carry no CET property note,
# and the linker keeps the note only when every input has it: there, a linked
# file cannot show IBT/SHSTK although each of our objects was compiled with
# -fcf-protection. The note is required where the start files allow it; the
# compiler's record is required everywhere.
crti=$(${ZEDO_CXX:-c++} -print-file-name=crti.o)
start_files_marked=0
if readelf -n "$crti" 2>/dev/null | matches 'x86 feature: IBT, SHSTK'; then
  start_files_marked=1
fi

# The compiler's options of each unit of our own sources (not those of
# runtime objects linked in, such as a sanitizer's). A unit is named by its
# path as given to the compiler: relative to the build directory, or
# absolute.
source_real=$(realpath "${ZEDO_SOURCE_DIR:-$build/..}")
source_rel=$(realpath --relative-to="$build" "$source_real")
our_producers() {  # elf file
  readelf --debug-dump=info "$1" 2>/dev/null | awk -v rel="$(sed 's/[.]/[.]/g' <<<"$source_rel/")" -v abs="$(sed 's/[.]/[.]/g' <<<"$source_real/")" '
    function under(name, dir) { return name ~ ("^" dir "(src|host|tools|tests|bench|fuzz)/") }
    function ours(name) { return under(name, rel) || under(name, abs) }
    function flush() { if (producer != "" && ours(name)) print producer; producer = ""; name = "" }
    /DW_TAG_compile_unit/ { flush() }
    /DW_AT_producer/ { sub(/.*DW_AT_producer[^:]*: (\(indirect string, offset: 0x[0-9a-f]+\): )?/, ""); producer = $0 }
    /DW_AT_name/ && name == "" { sub(/.*DW_AT_name[^:]*: (\(indirect (line )?string, offset: 0x[0-9a-f]+\): )?/, ""); name = $0 }
    END { flush() }' | sort -u
}

for file in $files; do
  path="$build/$file"
  [ -f "$path" ] || { failed "$file was not built"; continue; }
  readelf -lW "$path" | matches '^ *GNU_RELRO' || failed "$file: no GNU_RELRO segment (-z relro)"
  readelf -dW "$path" | matches -E '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' \
    || failed "$file: no immediate binding (-z now)"
  imports=$(nm -D --undefined-only "$path" | awk '{print $2}' | sed 's/@.*//')
  grep -qx '__stack_chk_fail' <<<"$imports" || failed "$file: calls no __stack_chk_fail (-fstack-protector-strong)"

  # FORTIFY turns calls whose bounds the compiler cannot prove into their
  # checked forms. The Kafka module has no such call (its one recv reads
  # into a buffer of known size), so it cannot show one.
  if [ "$sanitized" -eq 0 ] && [ "$file" != lib/libzedohost_kafka.so ]; then
    grep -qE '^__.*_chk$' <<<"$imports" || failed "$file: imports no checked (_chk) function (-D_FORTIFY_SOURCE)"
  fi

  producers=$(our_producers "$path")
  if ! readelf -S "$path" | matches '\.debug_info'; then
    echo "note: $file has no debug information; compiler options not checked" >&2
  elif [ -z "$producers" ]; then
    failed "$file: no unit of $source_real found in its debug information"
  else
    for option in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
      if grep -v -e "$option" <<<"$producers" | matches .; then
        failed "$file: a unit was compiled without $option"
      fi
    done
  fi

  if [ "$start_files_marked" -eq 1 ]; then
    readelf -n "$path" | matches 'x86 feature: IBT, SHSTK' || failed "$file: no IBT/SHSTK property note"
  fi
done

if command -v hardening-check >/dev/null; then
  for file in $files; do
    options=()
    [ "$start_files_marked" -eq 1 ] || options+=(--nocfprotection)
    if [ "$sanitized" -eq 1 ] || [ "$file" = lib/libzedohost_kafka.so ]; then
      options+=(--nofortify)
    fi
    hardening-check --quiet "${options[@]}" "$build/$file" >&2 || failed "hardening-check $file"
  done
else
  echo "note: hardening-check (devscripts) is not installed; readelf checks only" >&2
fi
exit $fail

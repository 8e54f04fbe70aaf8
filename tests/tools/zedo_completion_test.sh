#!/usr/bin/env bash
# The bash completion of zedo in a clean shell (bash --norc, nothing else
# loaded): it completes commands, options and file names without the
# bash-completion package, printing nothing on standard error; and the same
# with the package's helpers loaded, where it is installed.
set -euo pipefail
source_dir="${ZEDO_SOURCE_DIR:?}"
completion="$source_dir/tools/zedo/zedo.bash-completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/events.jsonl" "$work/other.txt"
fail=0

# Completes the last word of a command line; prints COMPREPLY one per line.
# compopt acts only inside a completion started by readline, so it is a
# no-op here.
complete_line() {  # helpers-file-or-empty, words...
  local helpers=$1; shift
  bash --norc --noprofile -c '
    helpers=$1; completion=$2; shift 2
    [ -z "$helpers" ] || source "$helpers"
    source "$completion"
    compopt() { :; }
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _zedo zedo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$helpers" "$completion" "$@"
}

cases=(
  # expected reply | words of the command line (an empty reply: nothing is offered)
  "run|zedo ru"
  "broker|zedo br"
  "health|zedo hea"
  "--json|zedo health --js"
  "$work/events.jsonl|zedo health --socket $work/ev"
  "statussocket=|zedo --set stat"
  "--follow|zedo run --fo"
  "--spool|zedo run --sp"
  "--state|zedo tail --st"
  "--max-open-files|zedo tail --max"
  "--address|zedo broker --ad"
  "--brokers|zedo broker --bro"
  "--move-leader-every|zedo broker --mo"
  "debug|zedo --log-level de"
  "set-int|zedo config set-"
  "MODIFY|zedo watch --mask MOD"
  "$work/events.jsonl|zedo run --events $work/ev"
  "$work/other.txt|zedo tail $work/oth"
  "agent|zedo ag"
  "--retry|zedo agent --re"
  "--library|zedo agent --li"
  "--config|zedo agent --conf"
  "mqproxyport=|zedo agent --set mqproxyp"
  "$work/events.jsonl|zedo agent --config $work/ev"
  "|zedo agent $work/ev"
  "|zedo run --retry $work/ev"
)
helper_sets=("")
for candidate in /usr/share/bash-completion/bash_completion; do
  [ -f "$candidate" ] && helper_sets+=("$candidate")
done
for helpers in "${helper_sets[@]}"; do
  for case_ in "${cases[@]}"; do
    expected=${case_%%|*}
    # shellcheck disable=SC2086
    read -r -a words <<<"${case_#*|}"
    reply=$(complete_line "$helpers" "${words[@]}" 2>"$work/err") || true
    if ! grep -qxF -- "$expected" <<<"$reply"; then
      echo "FAILED: '${words[*]}' (helpers: ${helpers:-none}) completes to [$(tr '\n' ' ' <<<"$reply")], not ${expected:-nothing}" >&2
      fail=1
    fi
    if [ -s "$work/err" ]; then
      echo "FAILED: '${words[*]}' (helpers: ${helpers:-none}) printed on standard error:" >&2
      cat "$work/err" >&2
      fail=1
    fi
  done
done
exit $fail

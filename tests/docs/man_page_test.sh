#!/usr/bin/env bash
# docs/zedo.1, the manual page of zedo: it renders without a warning, and it
# and the bash completion know every command and option that zedo's own help
# lists, so that neither drifts from the tool. docs/zedo.conf.5, the page of
# the agent's settings file, renders without a warning too and describes
# every setting of the packaged file; zedo.1 refers to it.
set -uo pipefail
build="${ZEDO_BUILD_DIR:?}"
source_dir="${ZEDO_SOURCE_DIR:?}"
page="$source_dir/docs/zedo.1"
completion="$source_dir/tools/zedo/zedo.bash-completion"
zedo="$build/bin/zedo"
fail=0
failed() { echo "FAILED: $*" >&2; fail=1; }

conf_page="$source_dir/docs/zedo.conf.5"
conf_file="$source_dir/debian/agent.conf"

for p in "$page" "$conf_page"; do
  name=$(basename "$p")
  warnings=$(groff -ww -z -man "$p" 2>&1) || failed "groff could not render $name"
  [ -z "$warnings" ] || failed "groff -ww warns on $name: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$p" 2>&1 >/dev/null) || failed "man could not render $name"
  [ -z "$warnings" ] || failed "man --warnings warns on $name: $warnings"
done
grep -qxF '.BR zedo.conf (5),' <(sed -n '/^\.SH SEE ALSO/,$p' "$page") || failed "zedo.1 does not refer to zedo.conf(5)"
# Every key of the packaged settings file, set or commented out.
keys=$(sed -nE 's/^#? *([a-z]+) *=.*/\1/p' "$conf_file" | sort -u)
[ "$(wc -w <<<"$keys")" -ge 9 ] || failed "the packaged settings file names too few settings: $keys"
for key in $keys; do
  grep -qE "^\.BI $key \" = " "$conf_page" || failed "zedo.conf.5 does not describe the setting $key"
done

commands=$("$zedo" --help | sed -n '/^commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
[ -n "$commands" ] || failed "zedo --help lists no commands"
for command in $commands help; do
  grep -qF ".SS \"zedo $command\"" "$page" || failed "the page has no section for zedo $command"
  grep -qw -- "$command" <(grep '^ *local commands=' "$completion") || failed "the completion does not offer $command"
done
for command in "" $commands; do
  # shellcheck disable=SC2086
  options=$("$zedo" $command --help | sed -n '/^options:/,$p' | grep -oE '^ +(-[a-z0-9], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+$')
  [ -n "$command" ] || options="--help --version"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" "$page" || failed "the page does not name ${command:-zedo} $option"
    grep -qw -- "$option" "$completion" || failed "the completion does not offer ${command:-zedo} $option"
  done
done
exit $fail

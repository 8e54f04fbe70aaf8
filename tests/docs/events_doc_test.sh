#!/usr/bin/env bash
# docs/events.md against the converters, so that it cannot drift:
#  - every example pair (in/out) is one of the converter's golden cases, and
#    zedo convert gives it;
#  - every member that a golden case of a type writes is in the table of its
#    section (or inside a member the table says is copied whole);
#  - every row of a table holds: the example's input with that member set
#    to a text carries that text in the envelope members the row names (a
#    login time, which becomes a number, is only looked for).
set -uo pipefail
build="${ZEDO_BUILD_DIR:?}"
source_dir="${ZEDO_SOURCE_DIR:?}"
doc="$source_dir/docs/events.md"
golden="$source_dir/tests/common/eventadapter/convert_cases.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
convert() { "$build/bin/zedo" convert --set productname=P --set producttype=T --set nodemgrip=N 2>/dev/null; }
# Member paths of every converted event of the envelopes on standard input
# ("evidence.feature[].detectionType"), one per line.
member_paths() {
  jq -R -r 'fromjson? | .events[] | paths
            | map(if type == "number" then "[]" else . end) | join(".") | gsub("\\.\\[\\]"; "[]")'
}

# The sections: "## <type>: ..." starts one.
awk '/^## /{ split($2, a, ":"); type = a[1]; next } type != "" { print type "\t" $0 }' "$doc" >"$work/lines"
types=$(cut -f1 "$work/lines" | uniq)
[ "$(echo "$types" | wc -l)" -eq 8 ] || fail "docs/events.md has $(echo "$types" | wc -l) event sections, not 8"

# Golden pairs, one line each: <in>\t<out>.
awk '/^in /{ input = substr($0, 4); next } /^out /{ print input "\t" substr($0, 5) }' "$golden" >"$work/golden"

for type in $types; do
  grep -P "^\Q$type\E\t" "$work/lines" | cut -f2- >"$work/section"
  example_in=$(sed -n 's/^    in //p' "$work/section")
  example_out=$(sed -n 's/^    out //p' "$work/section")
  if [ -z "$example_in" ] || [ -z "$example_out" ]; then
    fail "$type: no example"
    continue
  fi
  grep -qxF "$example_in"$'\t'"$example_out" "$work/golden" || fail "$type: the example is not a golden case"
  [ "$(printf '%s\n' "$example_in" | convert)" = "$example_out" ] ||
    fail "$type: zedo convert gives another envelope than the example"

  # Rows: | `in`, `in` | read as | `out`, `out` |
  grep '^| `' "$work/section" | awk -F'|' '{ print $2 "\t" $3 "\t" $4 }' >"$work/rows"
  cut -f3 "$work/rows" | grep -o '`[^`]*`' | tr -d '`' | sort -u >"$work/documented"

  # No member of a golden case goes undocumented: a path is covered when it,
  # or a member it lies in, is documented, or when it holds documented ones.
  grep -F "\"eventType\":\"$type\"" "$work/golden" | cut -f2 | member_paths |
    grep -vxE 'eventType|level|result|occurTime' | sort -u >"$work/written"
  while read -r member; do
    covered=""
    while read -r doc_member; do
      case $member in
        "$doc_member" | "$doc_member".* | "$doc_member"\[\]*) covered=1 ;;
      esac
      case $doc_member in "$member".* | "$member"\[\]*) covered=1 ;; esac
    done <"$work/documented"
    [ -n "$covered" ] || fail "$type: $member is written but not documented"
  done <"$work/written"

  # Each plain row holds for the example with the member set to a text:
  # one probe line per input member, all converted in one run.
  : >"$work/expected"
  while IFS=$'\t' read -r inputs read_as outputs; do
    case $inputs$read_as in *'[]'* | *list* | *'must be'*) continue ;; esac
    value=probe
    case $read_as in *'login time'*) value="" ;; esac
    # "`a`, `b` | ... | `x.a`, `x.b`" pairs by position; one input may
    # give several members.
    mapfile -t ins < <(grep -o '`[^`]*`' <<<"$inputs" | tr -d '`')
    mapfile -t outs < <(grep -o '`[^`]*`' <<<"$outputs" | tr -d '`')
    for i in "${!ins[@]}"; do
      if [ "${#ins[@]}" -eq "${#outs[@]}" ]; then
        printf '%s\t%s\t%s\n' "${ins[i]}" "${outs[i]}" "$value" >>"$work/expected"
      else
        for output in "${outs[@]}"; do
          printf '%s\t%s\t%s\n' "${ins[i]}" "$output" "$value" >>"$work/expected"
        done
      fi
    done
  done <"$work/rows"
  cut -f1 "$work/expected" | uniq >"$work/probed"
  jq -c --rawfile members "$work/probed" '. as $e | $members | split("\n")[] | select(. != "")
                                          | . as $m | $e | .eventContent[$m] = "probe"' <<<"$example_in" |
    convert |
    jq -R -r 'fromjson? | input_line_number as $n | .events[] | . as $event | paths as $p
              | ($p | map(if type == "number" then "[]" else . end) | join(".") | gsub("\\.\\[\\]"; "[]")) as $name
              | "\($n)\t\($name)\t", (if ($event | getpath($p)) == "probe" then "\($n)\t\($name)\tprobe" else empty end)' \
      >"$work/converted"
  # converted: <probe number>\t<member path>\t[probe when it holds the text];
  # probe numbers follow "probed".
  while IFS=$'\t' read -r number output value; do
    input=$(sed -n "${number}p" "$work/probed")
    grep -qxF "$number"$'\t'"$output"$'\t'"$value" "$work/converted" ||
      fail "$type: $input set to a text does not give ${output}${value:+ holding it}"
  done < <(awk -F'\t' 'NR == FNR { number[$1] = FNR; next } { print number[$1] "\t" $2 "\t" $3 }' \
    "$work/probed" "$work/expected")
done

echo "$failures failed"
[ "$failures" -eq 0 ]

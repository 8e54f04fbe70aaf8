#!/usr/bin/env bash
# The Debian packages, built as `make deb` builds them (debhelper, from a
# copy of the tree): what each holds and depends on, the symbols file of the
# ABI, lintian without an error; then, from the packages' files unpacked
# with dpkg-deb -x into a scratch directory, the example host builds against
# the -dev files and runs on the runtime library, and the unpacked zedo runs
# with no development link beside it. The agent's unit passes systemd's own
# checks (verify, and the sandbox's exposure rating), is installed disabled,
# and its settings file reads as the configuration reader reads it.
set -euo pipefail
# grep -q would stop reading at the first match, and under pipefail the
# writer's SIGPIPE would turn a match into a failure.
matches() { grep "$@" >/dev/null; }
build="${ZEDO_BUILD_DIR:?}"
source_dir="${ZEDO_SOURCE_DIR:?}"
# The packages are built by their own configuration; one run, from the
# normal build's tests, is enough.
if readelf -d "$build/lib/libzedodozovud.so" | matches -E 'NEEDED.*lib(asan|tsan)'; then
  echo "skipped: a sanitizer build; the packages are tested with the normal build" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}

if ! "$source_dir/scripts/build-deb" "$work/deb" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "FAILED: scripts/build-deb" >&2
  exit 1
fi
version=$(cd "$source_dir" && dpkg-parsechangelog -S Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="usr/lib/$multiarch"
deb() { echo "$work/deb/$1_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"; }

# ---- contents: what each package must hold, and what it must not -------------
must_hold() {  # package, path patterns (grep -E, whole path)...
  local package=$1; shift
  dpkg-deb -c "$(deb "$package")" | awk '{print $6}' | sed 's#^\./##' >"$work/$package.files"
  for pattern in "$@"; do
    check "$package holds $pattern" grep -qxE "$pattern" "$work/$package.files"
  done
}
must_not_hold() {  # package, pattern (grep -E)
  check "$1 holds nothing matching $2" bash -c "! grep -E '$2' '$work/$1.files'"
}
must_hold libzedodozovud1 "$lib/libzedodozovud\\.so\\.1" "$lib/libzedodozovud\\.so\\.1\\.0\\.0"
must_not_hold libzedodozovud1 "include/|\\.so\$|\\.a\$|pkgconfig|cmake|bin/|zedohost"
must_hold libzedodozovud-dev "usr/include/zedodozovud/zedodozovud\\.h" "usr/include/zedodozovud/host_services\\.h" \
  "usr/include/zedodozovud/utils/file/log_watcher\\.h" "usr/include/zedodozovud/utils/config/config\\.h" \
  "$lib/libzedodozovud\\.so" "$lib/libzedodozovud-utils\\.a" \
  "$lib/pkgconfig/zedodozovud\\.pc" "$lib/pkgconfig/zedodozovud-utils\\.pc" \
  "$lib/cmake/zedodozovud/zedodozovudConfig\\.cmake"
must_not_hold libzedodozovud-dev "\\.so\\.1|bin/|zedohost"
# One include root, and nothing of the library's private headers in it.
must_not_hold libzedodozovud-dev "usr/include/[^z]|usr/include/zedodozovud/platform"
must_hold zedo "usr/bin/zedo" "$lib/zedodozovud/libzedohost\\.so" "$lib/zedodozovud/libzedohost_kafka\\.so" \
  "$lib/zedodozovud/libzedo_commands\\.so" \
  "usr/share/man/man1/zedo\\.1\\.gz" "usr/share/doc/zedodozovud/events\\.md" \
  "usr/share/bash-completion/completions/zedo" \
  "lib/systemd/system/zedo\\.service" "etc/zedo/agent\\.conf" "usr/share/man/man5/zedo\\.conf\\.5\\.gz"
must_not_hold zedo "include/|libzedodozovud\\.so|\\.a\$|pkgconfig"

# ---- dependencies, as the packaging tools computed them -----------------------
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
for needed in "libc6 (>= " "libstdc++6 (>= " "libjsoncpp25 (>= " "zlib1g (>= "; do
  check "libzedodozovud1 depends on ${needed%% *} with a computed version" grep -qF "$needed" <<<"$(depends libzedodozovud1)"
done
check "libzedodozovud1 does not depend on librdkafka" bash -c "! grep -q rdkafka <<<'$(depends libzedodozovud1)'"
check "libzedodozovud-dev depends on its exact runtime" grep -qF "libzedodozovud1 (= $version)" <<<"$(depends libzedodozovud-dev)"
check "zedo depends on its exact runtime" grep -qF "libzedodozovud1 (= $version)" <<<"$(depends zedo)"
check "zedo depends on librdkafka (its Kafka module)" grep -q "librdkafka1 (>= " <<<"$(depends zedo)"

# ---- the symbols file: every interface name under its version node ------------
dpkg-deb --ctrl-tarfile "$(deb libzedodozovud1)" | tar -xO ./symbols >"$work/symbols"
for name in BaseCommInit BaseCommStart BaseCommStop PushEventToSendQueue PushMinuteLimitEventToSendQueue \
    PushSyslogToSendQueue SyncHeartBeatStatus SendControlMsg _Z25RegisterControlMsgHandlerjPFvjPvS_ES_ \
    _Z27UnregisterControlMsgHandlerjPFvjPvS_E; do
  check "symbols file lists $name@ZEDODOZOVUD_1.0" grep -q "^ $name@ZEDODOZOVUD_1.0 " "$work/symbols"
done

# ---- the agent's settings file is a conffile; its unit is installed disabled ---
control() {  # package, member of the control archive
  dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2" 2>/dev/null || true
}
check "agent.conf is a conffile" grep -qx /etc/zedo/agent.conf <(control zedo conffiles)
control zedo postinst >"$work/zedo.postinst"
# debhelper's snippet for a unit not to enable: it enables zedo.service only
# where an earlier installation had it enabled; the start it asks for goes
# through deb-systemd-invoke, which starts no disabled unit.
check "the postinst enables the unit only where it was enabled before" \
  grep -qF "if deb-systemd-helper debian-installed 'zedo.service'; then" "$work/zedo.postinst"
check "the postinst starts the unit only through deb-systemd-invoke" \
  bash -c "! grep -E 'systemctl[^|]* (start|restart|enable)' '$work/zedo.postinst'"

# ---- lintian ------------------------------------------------------------------
if ! lintian --fail-on error "$work"/deb/*.changes >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  echo "FAILED: lintian reports errors" >&2
  fail=1
fi

# ---- the example host from the unpacked -dev and runtime packages ---------------
root="$work/root"
for package in libzedodozovud1 libzedodozovud-dev zedo; do
  dpkg-deb -x "$(deb "$package")" "$root"
done
check "the packaged library is stripped" bash -c \
  "! readelf -S '$root/$lib/libzedodozovud.so.1' | grep -qE '\\.(debug_info|symtab) '"
export PKG_CONFIG_PATH="$root/$lib/pkgconfig"
example="$source_dir/examples/host"
# shellcheck disable=SC2046
if c++ -std=c++17 -Wall -Wextra -Werror -fvisibility=hidden -o "$work/example" \
    "$example/main.cpp" "$example/services.cpp" "$example/file_kafka_client.cpp" \
    $(pkg-config --cflags --libs zedodozovud zedodozovud-utils) -Wl,-rpath,"$root/$lib" -pthread 2>"$work/cc.log"; then
  check "the example host uses the unpacked library" bash -c \
    "grep -q '$root/$lib/libzedodozovud.so.1' <(LD_TRACE_LOADED_OBJECTS=1 '$work/example')"
  printf 'first syslog line\nsecond syslog line\n' >"$work/syslog"
  check "the example host publishes through the packaged library" \
    "$work/example" --quiet --timeout 60 "$work/topic" - "$work/syslog"
  check "its lines reach the topic file" test "$(cat "$work/topic")" = "$(cat "$work/syslog")"
else
  cat "$work/cc.log" >&2
  echo "FAILED: the example host does not build against the unpacked -dev package" >&2
  fail=1
fi

# ---- the agent's unit, as systemd's tools judge it -------------------------------
unit="$root/lib/systemd/system/zedo.service"
check "the unit runs the packaged zedo agent" \
  grep -qx 'ExecStart=/usr/bin/zedo agent --config /etc/zedo/agent.conf' "$unit"
# verify wants the programs and manual pages the unit names to exist: a copy
# whose ExecStart names the unpacked zedo, with the unpacked manual pages.
# Lines about other units (this machine's own) are not the unit's.
mkdir -p "$work/verify"
sed "s#^ExecStart=/usr/bin/zedo #ExecStart=$root/usr/bin/zedo #" "$unit" >"$work/verify/zedo.service"
if MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/zedo.service" >"$work/verify.out" 2>&1; then
  verified=true
else
  verified=false
fi
grep -vE '^/(usr/)?lib/systemd/|^/etc/systemd/|^/run/systemd/' "$work/verify.out" >"$work/verify.ours" || true
if ! $verified || [ -s "$work/verify.ours" ]; then
  cat "$work/verify.out" >&2
  echo "FAILED: systemd-analyze verify finds fault with zedo.service" >&2
  fail=1
fi
systemd-analyze security --offline=true "$unit" >"$work/security" 2>&1 || true
exposure=$(sed -nE 's/.*Overall exposure level for zedo\.service: ([0-9]+\.[0-9]+).*/\1/p' "$work/security")
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
  tail -n 5 "$work/security" >&2
  echo "FAILED: zedo.service is rated ${exposure:-(no rating)} by systemd-analyze security, above 1.5" >&2
  fail=1
fi

# ---- the settings file, as the configuration reader reads it --------------------
conf="$root/etc/zedo/agent.conf"
check "agent.conf sets auth alone" \
  test "$("$root/usr/bin/zedo" config list "$conf")" = "$(printf 'agent\tauth')"
check "agent.conf takes the authentication events wherever they are" \
  test "$("$root/usr/bin/zedo" config get "$conf" agent auth)" = auto
cp "$conf" "$work/agent.conf"
check "mqproxyip can be set in a copy" "$root/usr/bin/zedo" config set "$work/agent.conf" agent mqproxyip 192.0.2.10
check "mqproxyip set in a copy reads back" \
  test "$("$root/usr/bin/zedo" config get "$work/agent.conf" agent mqproxyip)" = 192.0.2.10
check "and auth stays as it was" \
  test "$("$root/usr/bin/zedo" config get "$work/agent.conf" agent auth)" = auto

# zedo opens the library by its SONAME: without the -dev link it still runs.
rm "$root/$lib/libzedodozovud.so"
"$root/usr/bin/zedo" run --syslog "$source_dir/examples/syslog.txt" --speed 50 --timeout 60 --log-level error \
  >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; fail=1; }
check "the unpacked zedo publishes through the runtime library alone" diff "$work/out" "$source_dir/examples/syslog.txt"
exit $fail

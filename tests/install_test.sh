#!/usr/bin/env bash
# `make install` gives another project what it needs, and nothing of ours
# that would get in its way: the public header and the header of the host
# services, the versioned library, a pkg-config file and a CMake package;
# the tool with its host stand-in in a private directory. The example host
# builds from the installed tree alone, with its own host services, and
# publishes through the installed library. The install configuration builds
# no test or benchmark and needs no GoogleTest.
set -euo pipefail
# grep -q would stop reading at the first match, and under pipefail the
# writer's SIGPIPE would turn a match into a failure.
matches() { grep "$@" >/dev/null; }
build="${ZEDO_BUILD_DIR:?}"
source_dir="${ZEDO_SOURCE_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null  # as make install does
libdir=$(dirname "$(find "$prefix" -name libzedodozovud.so -print -quit)")
fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}

# ---- layout and version -------------------------------------------------------
for header in zedodozovud.h host_services.h utils/file/my_inotify.h utils/file/inotify_limit.h \
    utils/file/log_watcher.h utils/file/netstat.h utils/file/status.h utils/file/my_dir.h utils/file/my_file.h \
    utils/bytebuffer/byte_buffer.h utils/config/config.h; do
  check "header $header installed" test -f "$prefix/include/zedodozovud/$header"
done
check "the utilities archive installed" test -f "$(dirname "$(find "$prefix" -name libzedodozovud.so -print -quit)")/libzedodozovud-utils.a"
version_part() {  # MAJOR|MINOR|PATCH
  sed -n "s/^#define ZEDODOZOVUD_VERSION_$1 \([0-9]*\)$/\1/p" "$prefix/include/zedodozovud/zedodozovud.h"
}
major=$(version_part MAJOR)
version="$major.$(version_part MINOR).$(version_part PATCH)"
check "SONAME carries the header's major version" bash -c \
  "readelf -d '$libdir/libzedodozovud.so' | grep -q 'SONAME.*\[libzedodozovud.so.$major\]'"
check "the library file carries the header's version" test -f "$libdir/libzedodozovud.so.$version"
check "the installed library is stripped" bash -c \
  "! readelf -S '$libdir/libzedodozovud.so.$version' | grep -qE '\.(debug_info|symtab) '"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
check "pkg-config reports the header's version" test "$(pkg-config --modversion zedodozovud)" = "$version"
check "no stand-in in the global library directory" \
  test -z "$(find "$libdir" -maxdepth 1 -name 'libzedohost*' -print -quit)"
for module in libzedohost.so libzedohost_kafka.so libzedo_commands.so; do
  check "$module in the private directory" test -f "$libdir/zedodozovud/$module"
done
check "bash completion of zedo installed" test -f "$prefix/share/bash-completion/completions/zedo"
check "manual page of zedo installed" test -f "$prefix/share/man/man1/zedo.1"
check "manual page of the settings file installed" test -f "$prefix/share/man/man5/zedo.conf.5"
check "events document installed beside it" test -f "$prefix/share/doc/zedodozovud/events.md"
check "the completion file loads in bash" bash -c "source '$prefix/share/bash-completion/completions/zedo' && complete -p zedo >/dev/null"

# One include root: every installed header stands on its own with
# <prefix>/include alone on the include path (and its dependencies' flags),
# and names the others as <zedodozovud/...>, never by a quoted path that only
# another include directory would resolve.
for header in $(cd "$prefix/include" && find . -name '*.h' | sed 's#^\./##' | sort); do
  printf '#include <%s>\n' "$header" >"$work/header.cpp"
  # shellcheck disable=SC2046
  check "installed $header compiles alone with -I<prefix>/include" c++ -std=c++17 -fsyntax-only \
    -I"$prefix/include" $(pkg-config --cflags zlib) "$work/header.cpp"
done
check "installed headers include each other as <zedodozovud/...>" \
  bash -c "! grep -rn '#[[:space:]]*include[[:space:]]*\"' '$prefix/include'"
check "everything installed is under include/zedodozovud/" \
  test "$(cd "$prefix/include" && ls -A)" = zedodozovud
# What a host does not need stays private: the library's own declarations of
# the host services (the host has host_services.h) and its logger's levels.
check "no platform/ directory installed" test -z "$(find "$prefix/include" -name platform -print -quit)"
check "no global LogLevel installed" bash -c "! grep -rnE 'enum[[:space:]]+(class[[:space:]]+)?LogLevel' '$prefix/include'"
include_roots() {  # pkg-config module: its include directories, resolved, one a line
  local flag
  for flag in $(pkg-config --cflags-only-I "$1"); do realpath "${flag#-I}"; done
}
for module in zedodozovud zedodozovud-utils; do
  check "pkg-config $module gives the one include root" \
    test "$(include_roots "$module")" = "$(realpath "$prefix/include")"
done
check "the CMake package gives the one include root" \
  bash -c "! grep -n 'INTERFACE_INCLUDE_DIRECTORIES.*include/zedodozovud' '$libdir/cmake/zedodozovud/zedodozovudTargets.cmake'"

# ---- the example host, from the installed tree alone --------------------------
# A sanitizer build's library needs its runtime in the host program too.
sanitize=""
if readelf -d "$libdir/libzedodozovud.so" | matches 'NEEDED.*libasan'; then
  sanitize="-fsanitize=address,undefined"
elif readelf -d "$libdir/libzedodozovud.so" | matches 'NEEDED.*libtsan'; then
  sanitize="-fsanitize=thread"
fi
example="$source_dir/examples/host"
# shellcheck disable=SC2046,SC2086
# Built with hidden visibility: the host services, declared with default
# visibility, are still exported to the library.
c++ -std=c++17 -Wall -Wextra -Werror -fvisibility=hidden -fvisibility-inlines-hidden $sanitize -o "$work/example-pc" \
  "$example/main.cpp" "$example/services.cpp" "$example/file_kafka_client.cpp" \
  $(pkg-config --cflags --libs zedodozovud zedodozovud-utils) -Wl,-rpath,"$libdir" -pthread
check "example host needs no stand-in" bash -c "! readelf -d '$work/example-pc' | grep -q zedohost"

head -n 2 "$source_dir/examples/events.jsonl" >"$work/events"
printf 'first syslog line\nsecond syslog line\n' >"$work/syslog"
check "example host publishes everything it pushed" \
  "$work/example-pc" --quiet --timeout 60 "$work/topic" "$work/events" "$work/syslog"
check "the syslog lines reach the topic file as pushed" \
  test "$(grep -v '^{' "$work/topic")" = "$(cat "$work/syslog")"
check "each event reaches the topic file as one envelope" test "$(grep -c '^{"eventCategory"' "$work/topic")" -eq 2

# The follower of the utilities archive: lines appended to a log, before and
# after a rotation, reach the topic as syslog lines.
printf 'old line, before the start\n' >"$work/app.log"
"$work/example-pc" --quiet --timeout 60 --follow "$work/app.log" --lines 4 "$work/topic-follow" \
  2>"$work/follow.err" &
follower=$!
for _ in $(seq 300); do grep -q '^example_host: following' "$work/follow.err" && break; sleep 0.1; done
printf 'followed 1\nfollowed 2\n' >>"$work/app.log"
sleep 0.5
mv "$work/app.log" "$work/app.log.1"
printf 'followed 3\n' >>"$work/app.log.1"
printf 'followed 4\n' >"$work/app.log"
status=0
wait "$follower" || status=$?
check "example host follows a log across rotation (exit $status)" test "$status" -eq 0
check "the followed lines reach the topic in order" \
  test "$(cat "$work/topic-follow")" = "$(printf 'followed 1\nfollowed 2\nfollowed 3\nfollowed 4')"

mkdir -p "$work/cmake-host"
cat >"$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(host CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(zedodozovud $major CONFIG REQUIRED)
find_package(Threads REQUIRED)
add_executable(example_host $example/main.cpp $example/services.cpp $example/file_kafka_client.cpp)
target_link_libraries(example_host PRIVATE zedodozovud::zedodozovud zedodozovud::utils Threads::Threads)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check "example host from the CMake package starts and stops" \
  "$work/cmake-build/example_host" --quiet --timeout 60 "$work/topic-cmake" - "$work/syslog"

# ---- the installed tool ---------------------------------------------------------
# zedo opens the library by its SONAME: a runtime install has no development
# symlink.
rm "$libdir/libzedodozovud.so"
"$prefix/bin/zedo" run --syslog "$source_dir/examples/syslog.txt" --speed 50 --timeout 60 \
  --log-level error >"$work/out" 2>/dev/null
check "installed zedo publishes with the installed library" diff "$work/out" "$source_dir/examples/syslog.txt"
# Only zedo run needs Kafka: the other commands load neither librdkafka nor
# what it pulls in. The one-shot commands of zedo itself load neither jsoncpp
# nor the command module either; the commands that need them find the
# module.
for command in "--version" "--help" "netstat -t"; do
  # shellcheck disable=SC2086
  LD_DEBUG=libs "$prefix/bin/zedo" $command 2>"$work/libs" >/dev/null || true
  check "zedo $command loads no Kafka libraries" \
    bash -c "! grep -E 'calling init: .*(librdkafka|libssl|libcrypto|libsasl2|zedohost_kafka)' '$work/libs'"
  # A sanitizer build (unoptimised, instrumented) keeps references that the
  # release link leaves out: what it loads says nothing of a release start.
  if [ -z "${ZEDO_SANITIZE:-}" ]; then
    check "zedo $command loads neither jsoncpp nor the command module" \
      bash -c "! grep -E 'calling init: .*(libjsoncpp|libzedo_commands)' '$work/libs'"
  fi
done
LD_DEBUG=libs "$prefix/bin/zedo" convert </dev/null 2>"$work/libs" >/dev/null || true
check "zedo convert loads the installed command module" \
  grep -qE "calling init: $prefix/.*zedodozovud/libzedo_commands\.so$" "$work/libs"

# Without its Kafka module the tool still runs, and zedo run says what is
# missing instead of failing obscurely.
rm "$libdir/zedodozovud/libzedohost_kafka.so"
check "zedo --help runs without the Kafka module" "$prefix/bin/zedo" --help >/dev/null
status=0
"$prefix/bin/zedo" run --syslog "$source_dir/examples/syslog.txt" --timeout 10 >/dev/null 2>"$work/err" || status=$?
check "zedo run without the Kafka module exits 2" test "$status" -eq 2
check "zedo run names the missing Kafka module" grep -q "cannot load the Kafka module: .*libzedohost_kafka.so" "$work/err"

# Without its command module, zedo's own commands and its usage still work;
# a command of the module says what is missing and exits 2.
rm "$libdir/zedodozovud/libzedo_commands.so"
check "zedo netstat runs without the command module" "$prefix/bin/zedo" netstat -t >/dev/null
check "zedo --help still lists the module's commands" bash -c "'$prefix/bin/zedo' --help | grep -q '^  convert '"
status=0
"$prefix/bin/zedo" convert </dev/null >/dev/null 2>"$work/err" || status=$?
check "zedo convert without the command module exits 2" test "$status" -eq 2
check "zedo convert names the missing command module" \
  grep -q "^zedo convert: cannot load the command module: .*libzedo_commands.so" "$work/err"

# ---- the install configuration ----------------------------------------------------
# The configuration `make install` uses must stand without GoogleTest and
# Google Benchmark and build only what is installed.
if ! cmake -S "$source_dir" -B "$work/install-build" -G Ninja -DZEDO_TESTS=OFF -DZEDO_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "FAILED: install configuration stands without GoogleTest and Google Benchmark" >&2
  exit 1
fi
ninja -C "$work/install-build" -t targets all | sed 's/:.*//' >"$work/targets"
check "install configuration builds no test or benchmark" bash -c "! grep -E '_test|_bench|gtest|gmock' '$work/targets'"
for target in lib/libzedodozovud.so lib/libzedodozovud-utils.a lib/libzedohost.so lib/libzedohost_kafka.so \
    lib/libzedo_commands.so bin/zedo; do
  check "install configuration builds $target" grep -qx "$target" "$work/targets"
done
exit $fail

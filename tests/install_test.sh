#!/usr/bin/env bash
# `make install` gives another project what it needs: the header, the
# versioned library, a pkg-config file and a CMake package; a host program
# built against each finds and links the library, and the installed tool
# finds the library beside it.
set -euo pipefail
build="${ZEDO_BUILD_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libzedodozovud.so -print -quit)")
fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}

check "header" test -f "$prefix/include/zedodozovud/zedodozovud.h"
check "SONAME carries the major version" bash -c \
  "readelf -d '$libdir/libzedodozovud.so' | grep -q 'SONAME.*libzedodozovud.so.1'"

# A host program: it supplies the host services by linking our stand-in.
cat >"$work/host.cpp" <<'CPP'
#include <zedodozovud/zedodozovud.h>
int main()
{
    if (PushSyslogToSendQueue("before init")) {
        return 1;
    }
    if (!BaseCommInit() || !PushSyslogToSendQueue("line")) {
        return 1;
    }
    BaseCommStop();
    return 0;
}
CPP

# A sanitizer build's library needs its runtime in the host program too.
sanitize=""
if readelf -d "$libdir/libzedodozovud.so" | grep -q 'NEEDED.*libasan'; then
  sanitize="-fsanitize=address,undefined"
elif readelf -d "$libdir/libzedodozovud.so" | grep -q 'NEEDED.*libtsan'; then
  sanitize="-fsanitize=thread"
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $sanitize -o "$work/host-pc" "$work/host.cpp" $(pkg-config --cflags --libs zedodozovud) \
  -lzedohost -Wl,-rpath,"$libdir"
check "pkg-config host runs" "$work/host-pc"

mkdir -p "$work/cmake-host"
cat >"$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(host CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(zedodozovud 1 CONFIG REQUIRED)
add_executable(host $work/host.cpp)
target_link_libraries(host PRIVATE zedodozovud::zedodozovud $libdir/libzedohost.so)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check "CMake package host runs" "$work/cmake-build/host"

"$prefix/bin/zedo" run --syslog "${ZEDO_SOURCE_DIR:?}/examples/syslog.txt" --speed 50 --timeout 60 \
  --log-level error >"$work/out" 2>/dev/null
check "installed zedo publishes with the installed library" diff "$work/out" "$ZEDO_SOURCE_DIR/examples/syslog.txt"
exit $fail

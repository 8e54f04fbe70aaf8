# Sourced by the zedo tool tests that run a command as another user; uses
# the caller's build (the build directory) and work (its work directory).
#
# as_nobody_prefix: as root with setpriv, prints the prefix that runs a
# command as nobody, with a zedo that nobody can run; else prints nothing.
# The build tree may lie where nobody cannot enter (a clone in a private
# temporary directory), and zedo's run path names its library directory
# there: nobody runs a copy of zedo and its libraries from the work
# directory instead, which is opened to others for it.
# A sanitizer's suppressions file named in its options is copied there too.
as_nobody_prefix() {
  [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null || return 0
  if [ ! -d "$work/nobody" ]; then
    chmod 755 "$work"
    mkdir "$work/nobody" "$work/nobody/bin" "$work/nobody/lib"
    cp "$build/bin/zedo" "$work/nobody/bin/"
    cp -P "$build"/lib/lib*.so* "$work/nobody/lib/"
  fi
  local settings="LD_LIBRARY_PATH=$work/nobody/lib PATH=$work/nobody/bin:/usr/bin:/bin" name value file
  for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    value=${!name-}
    [[ $value =~ suppressions=([^:\ ]+) ]] || continue
    file=${BASH_REMATCH[1]}
    cp "$file" "$work/nobody/$name.supp" 2>/dev/null || continue
    settings+=" $name=${value//"$file"/$work/nobody/$name.supp}"
  done
  chmod -R a+rX "$work/nobody"
  echo "setpriv --reuid=65534 --regid=65534 --clear-groups env $settings"
}

# Sourced by the tool tests that need a socket to look at.
# listening_holder: starts a process that holds a listening TCP socket on a
# loopback port; sets holder (its pid, for the test's cleanup to kill) and
# port. Needs work (a directory of the test's own).
listening_holder() {
  perl -MSocket -e '
    socket(my $s, PF_INET, SOCK_STREAM, 0) or die;
    bind($s, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die;
    listen($s, 5) or die;
    my ($port) = unpack_sockaddr_in(getsockname($s));
    open(my $f, ">", $ARGV[0]) or die; print $f "$port\n"; close $f;
    sleep 120;' "$work/port" &
  holder=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}

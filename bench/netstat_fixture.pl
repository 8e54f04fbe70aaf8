#!/usr/bin/perl
# Fixture for the socket-table comparisons: PROCESSES processes, each holding
# one listening socket on 127.0.0.1 and PAIRS established loopback
# connections to it (both ends), so 1 + 2 * PAIRS sockets a process.
# Writes "ready" and then the listening ports, one a line, to READY_FILE
# once every process holds its sockets, then waits; SIGTERM to the fixture
# ends it and all its processes. The fixture's sockets are those with one
# of these ports at either end; nothing in them changes while it waits.
#   netstat_fixture.pl PROCESSES PAIRS READY_FILE
use strict;
use warnings;
use Socket;

my ($processes, $pairs, $ready) = @ARGV;
die "usage: $0 PROCESSES PAIRS READY_FILE\n" unless defined $ready;

pipe(my $done_r, my $done_w) or die "pipe: $!";
my @children;
for my $i (1 .. $processes) {
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $done_r;
        socket(my $listener, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
        bind($listener, pack_sockaddr_in(0, inet_aton('127.0.0.1'))) or die "bind: $!";
        listen($listener, $pairs + 16) or die "listen: $!";
        my $address = getsockname($listener);
        my @held;
        for (1 .. $pairs) {
            socket(my $client, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
            connect($client, $address) or die "connect: $!";
            accept(my $server, $listener) or die "accept: $!";
            # Closed with a reset when the fixture ends: no TIME_WAIT entries
            # are left to swell the tables of the next run.
            for my $s ($client, $server) {
                setsockopt($s, SOL_SOCKET, SO_LINGER, pack('ii', 1, 0)) or die "setsockopt: $!";
            }
            push @held, $client, $server;
        }
        my ($port) = unpack_sockaddr_in($address);
        syswrite($done_w, "$port\n");
        close $done_w;
        $SIG{TERM} = sub { exit 0 };
        sleep 3600 while 1;
    }
    push @children, $pid;
}
close $done_w;
my @ports;
my $pending = '';
while (@ports < $processes) {
    my $got = sysread($done_r, my $buffer, 4096);
    die "a fixture process failed\n" unless $got;
    $pending .= $buffer;
    while ($pending =~ s/^(\d+)\n//) {
        push @ports, $1;
    }
}
$SIG{TERM} = sub { kill 'TERM', @children; waitpid($_, 0) for @children; exit 0 };
open(my $f, '>', "$ready.tmp") or die "$ready.tmp: $!";
print $f "ready\n", map { "$_\n" } @ports;
close $f;
rename("$ready.tmp", $ready) or die "$ready: $!";
sleep 3600 while 1;

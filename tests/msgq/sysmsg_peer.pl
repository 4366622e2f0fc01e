#!/usr/bin/perl
# An independent peer of the system message queue, written from the record
# layout alone: long type, int32 cmd, char[64] text, int32 value, 4 spare.
# Usage: sysmsg_peer.pl KEY RECV_MBOX REPLY_MBOX
# Receives one record on RECV_MBOX, prints its fields, and replies on
# REPLY_MBOX with cmd + 1, the text reversed and value * 2.
use strict;
use warnings;
use IPC::SysV qw(IPC_CREAT IPC_NOWAIT);
use IPC::Msg;

my ($key, $mbox, $reply) = @ARGV;
my $q = IPC::Msg->new($key, 0666 | IPC_CREAT) or die "msgget: $!";
my $buf;
# Bounded wait: a lost message fails the test instead of hanging it.
my $got;
for (1 .. 500) {
    $got = $q->rcv($buf, 76, $mbox, IPC_NOWAIT);
    last if defined $got;
    select(undef, undef, undef, 0.01);
}
defined $got or die "msgrcv: nothing on mailbox $mbox";
length($buf) == 76 or die "payload is " . length($buf) . " bytes";
my ($cmd, $text, $value) = unpack("l Z64 l x4", $buf);
print "cmd=$cmd text=$text value=$value\n";
my $out = pack("l a64 l x4", $cmd + 1, scalar reverse($text), $value * 2);
$q->snd($reply, $out) or die "msgsnd: $!";

#!/usr/bin/perl
# The recorder's end of the system message queue, written from the record
# layout alone (long type, int32 cmd, char[64] text, int32 value, 4 spare).
# Usage: recorder_peer.pl KEY STEP...
#   send:MBOX:CMD:VALUE   one record
#   big:MBOX:BYTES        a record with a payload of BYTES bytes
#   recv:MBOX             receive one record (bounded wait), print its fields
use strict;
use warnings;
use IPC::SysV qw(IPC_CREAT IPC_NOWAIT);
use IPC::Msg;

my $key = shift @ARGV;
my $q = IPC::Msg->new($key, 0666 | IPC_CREAT) or die "msgget: $!";
for my $step (@ARGV) {
    my ($op, @a) = split /:/, $step;
    if ($op eq 'send') {
        my ($mbox, $cmd, $value) = @a;
        $q->snd($mbox, pack("l a64 l x4", $cmd, "", $value), IPC_NOWAIT) or die "msgsnd: $!";
    } elsif ($op eq 'big') {
        my ($mbox, $bytes) = @a;
        $q->snd($mbox, pack("l", 2049) . ("\0" x ($bytes - 4)), IPC_NOWAIT) or die "msgsnd: $!";
    } elsif ($op eq 'recv') {
        my ($mbox) = @a;
        my ($buf, $got);
        for (1 .. 300) {
            $got = $q->rcv($buf, 200, $mbox, IPC_NOWAIT);
            last if defined $got;
            select(undef, undef, undef, 0.01);
        }
        defined $got or die "msgrcv: nothing on mailbox $mbox";
        length($buf) == 76 or die "payload is " . length($buf) . " bytes";
        my ($cmd, $text, $value) = unpack("l Z64 l x4", $buf);
        print "cmd=$cmd text=$text value=$value\n";
    } else {
        die "unknown step $step";
    }
}

#!/usr/bin/perl
# Plays the user interface's side of the lane warning towards a running
# recorder, written from the message record and the lane_state layout alone:
# creates the lane-state segment as the user interface does, sends the lane
# settings, and reads the segment and the UI mailbox.
# Usage: lane_peer.pl MSGKEY SHMKEY SCENARIO
#   "segment": creates the 364-byte segment (before the recorder starts)
#   "calibrate": settings, calibration on; the segment must show 176, then
#                240 with both lines; calibration off; 0 again
#   "warn SIDE": settings, warning on; waits for 7012 with SIDE on the UI mailbox
use strict;
use warnings;
use IPC::SysV qw(IPC_CREAT IPC_NOWAIT);

my ($msgkey, $shmkey, $scenario, $arg) = @ARGV;
my ($MBOX_SYSTEM, $MBOX_UI, $SIZE) = (200, 2000, 364);

sub segment { my $id = shmget($shmkey, $SIZE, 0666 | IPC_CREAT); defined $id or die "shmget: $!"; $id }

if ($scenario eq "segment") {
    my $id = segment();
    shmwrite($id, "\0" x $SIZE, 0, $SIZE) or die "shmwrite: $!";
    print "peer: lane segment $shmkey created\n";
    exit 0;
}

my $q = msgget($msgkey, 0666 | IPC_CREAT);
defined $q or die "msgget: $!";
sub send_code {
    my ($cmd, $value) = @_;
    msgsnd($q, pack("l! l Z64 l x4", $MBOX_SYSTEM, $cmd, "", $value // 0), IPC_NOWAIT) or die "msgsnd $cmd: $!";
}
# status (4), calibration (8), left and right bottom x (52, 68)
sub lane {
    my $buf;
    shmread(segment(), $buf, 0, $SIZE) or die "shmread: $!";
    my @f = unpack("l<91", $buf);
    return ($f[1], $f[2], $f[13], $f[17]);
}
sub settings {
    my ($enable) = @_;
    send_code(@$_) for [7003, 150], [7004, 260], [7005, 180], [7006, 300], [7009, 5], [7010, 5],
        [7002, $enable], [7007, 0];
}

if ($scenario eq "calibrate") {
    settings(0);
    send_code(7008, 1);
    my ($seen176, $seen240) = (0, 0);
    for (1 .. 6000) {
        my ($status, $cal, $lx, $rx) = lane();
        if ($cal == 176 && !$seen176) { $seen176 = 1; print "peer: calibration 176\n"; }
        if ($cal == 240 && $status == 4) {
            die "peer: 240 without 176 first\n" unless $seen176;
            print "peer: calibration 240, left bottom x $lx, right bottom x $rx\n";
            $seen240 = 1;
            last;
        }
        select(undef, undef, undef, 0.01);
    }
    die "peer: calibration did not complete (176 seen: $seen176)\n" unless $seen240;
    send_code(7008, 0);
    for (1 .. 3000) {
        my (undef, $cal) = lane();
        if ($cal == 0) { print "peer: calibration off\n"; exit 0; }
        select(undef, undef, undef, 0.01);
    }
    die "peer: calibration stayed on\n";
}

if ($scenario eq "warn") {
    # Exit status 3: the speed never opened the gate (no 7011 with 1), so
    # the speed does not reach the recorder and nothing can be judged.
    settings(1);
    my $gate = 0;
    for (1 .. 9000) {
        my $buf;
        if (msgrcv($q, $buf, 76, $MBOX_UI, IPC_NOWAIT)) {
            my (undef, $cmd, undef, $value) = unpack("l! l Z64 l x4", $buf);
            print "peer: ui $cmd value $value\n" if $cmd >= 7000;
            $gate = 1 if $cmd == 7011 && $value == 1;
            if ($cmd == 7012) {
                die "peer: warning on side $value, not $arg\n" unless $value == $arg;
                exit 0;
            }
            next;
        }
        exit 3 if !$gate && $_ > 1500;
        select(undef, undef, undef, 0.01);
    }
    die "peer: the gate opened but no 7012 came\n";
}
die "unknown scenario $scenario\n";

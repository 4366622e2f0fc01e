#!/usr/bin/perl
# Plays the user interface towards a running recorder, written from the
# message record alone (long type; int32 cmd, char[64] text, int32 value,
# 4 spare bytes) and the start-up sequence of the user interface.
# Usage: uimain_peer.pl KEY CAMERAS SCENARIO
#   SCENARIO "stop-poweroff": configuration, 2004 (expects 2005), 201 (expects 2009)
#   SCENARIO "instant": configuration, 202 (expects no reply)
#   SCENARIO "configure": configuration only
#   SCENARIO "poweroff": no configuration; 201 (expects 2009)
#   SCENARIO "loop": no configuration; 2040 (expects 2040): the command loop runs
#   SCENARIO "drain": prints every message left in the queue, oldest first
#   SCENARIO "quiet": no configuration; the UI mailbox must stay empty for 1.5 s
#                     (recording status codes aside)
#   SCENARIO "drive": configuration; driving, 2030 (parking) with the event key,
#                     2025 with 1 (driving), 2007, then 201: every answer in order,
#                     a new file after each
#   SCENARIO "restarts": configuration; 2006 five times, then 2004 and 2006 five
#                     times, then 201
use strict;
use warnings;
use IPC::SysV qw(IPC_CREAT IPC_NOWAIT);
use IPC::Msg;

my ($key, $cameras, $scenario) = @ARGV;
my ($MBOX_SYSTEM, $MBOX_UI) = (200, 2000);
my $q = IPC::Msg->new($key, 0666 | IPC_CREAT) or die "msgget: $!";

my $id = $q->id;

sub send_code {
    my ($cmd, $value) = @_;
    msgsnd($id, pack("l! l Z64 l x4", $MBOX_SYSTEM, $cmd, "", $value // 0), IPC_NOWAIT)
        or die "msgsnd $cmd: $!";
}

# Waits at most $secs for $want on the UI mailbox; returns the codes seen.
sub expect_code {
    my ($want, $secs) = @_;
    my @seen;
    for (1 .. $secs * 100) {
        my $buf;
        if (msgrcv($id, $buf, 76, $MBOX_UI, IPC_NOWAIT)) {
            my ($type, $cmd, $text, $value) = unpack("l! l Z64 l x4", $buf);
            length($buf) == length(pack("l!", 0)) + 76 or die "UI record is " . length($buf) . " bytes";
            print "peer: ui $cmd value $value\n";
            push @seen, $cmd;
            return @seen if $cmd == $want;
            next;
        }
        select(undef, undef, undef, 0.01);
    }
    die "peer: no $want on the UI mailbox within ${secs}s (seen: @seen)\n";
}

# Codes about files: they come when the files do, between the answers.
my %file_code = map { $_ => 1 } (2049 .. 2054);
my @files;  # file codes in arrival order

# Waits for exactly the answer codes @want in this order (file codes
# aside), echoing each mode confirmation as uimain does.
sub expect_answers {
    my ($secs, @want) = @_;
    my @got;
    for (1 .. $secs * 100) {
        my $buf;
        if (msgrcv($id, $buf, 76, $MBOX_UI, IPC_NOWAIT)) {
            my (undef, $cmd) = unpack("l! l", $buf);
            print "peer: ui $cmd\n";
            if ($file_code{$cmd}) { push @files, $cmd; next; }
            push @got, $cmd;
            send_code($cmd) if $cmd == 2031 || $cmd == 2032;
            die "peer: answers @got, want @want\n" if "@got" ne join(" ", @want[0 .. $#got]);
            return if @got == @want;
            next;
        }
        select(undef, undef, undef, 0.01);
    }
    die "peer: answers @got within ${secs}s, want @want\n";
}

# Recording is on: a file code reported since mark (an index into @files;
# the cut of a restart comes at the next group end).
sub expect_file {
    my ($mark, $code, $secs) = @_;
    for (1 .. $secs * 100) {
        return if grep { $_ == $code } @files[$mark .. $#files];
        my $buf;
        if (msgrcv($id, $buf, 76, $MBOX_UI, IPC_NOWAIT)) {
            my (undef, $cmd) = unpack("l! l", $buf);
            print "peer: ui $cmd\n";
            die "peer: unexpected $cmd while recording\n" unless $file_code{$cmd};
            push @files, $cmd;
            next;
        }
        select(undef, undef, undef, 0.01);
    }
    die "peer: no new file ($code) within ${secs}s\n";
}

# One command and its answers; returns the mark for expect_file.
sub step {
    my ($code, $value, $secs, @want) = @_;
    my $mark = @files;
    send_code($code, $value);
    expect_answers($secs, @want);
    return $mark;
}

if ($scenario eq "drain") {
    # Every message left in the queue, oldest first, as mailbox:code.
    my @left;
    my $buf;
    while (msgrcv($id, $buf, 76, 0, IPC_NOWAIT)) {
        my ($type, $cmd) = unpack("l! l", $buf);
        push @left, "$type:$cmd";
    }
    print "@left\n";
    exit 0;
}

if ($scenario eq "quiet") {
    for (1 .. 150) {
        my $buf;
        if (msgrcv($id, $buf, 76, $MBOX_UI, IPC_NOWAIT)) {
            my (undef, $cmd) = unpack("l! l", $buf);
            # Recording status (ready, mode, files) answers the record start.
            next if grep { $_ == $cmd } (2003, 2031, 2032, 2048 .. 2054);
            die "peer: unexpected $cmd on the UI mailbox\n";
        }
        select(undef, undef, undef, 0.01);
    }
    print "peer: no reply, as expected\n";
    exit 0;
}

if ($scenario eq "loop") {
    send_code(2040);
    expect_code(2040, 60);
    print "peer: command loop answers\n";
    exit 0;
}

if ($scenario eq "poweroff") {
    send_code(201);
    expect_code(2009, 20);
    print "peer: done\n";
    exit 0;
}

# The recorder announces that it waits for its configuration.
expect_code(2000, 20);

# The start configuration, in the user interface's order, then its end.
my @config = (
    [2002, 81], [2013, 0], [2014, 0], [2015, 0], [2022, $cameras], [2001, 1],
    [7003, 130], [7004, 200], [7005, 180], [7006, 300], [7009, 5], [7010, 5],
    [7007, 0], [7002, 0],
);
send_code(@$_) for @config;
send_code(2000, 0);
print "peer: configuration sent\n";

if ($scenario eq "drive" || $scenario eq "restarts") {
    # Recording starts by itself: the first file, ready, driving.
    expect_answers(30, 2048, 2032);
    expect_file(0, 2049, 10);
    sleep 2;
    if ($scenario eq "drive") {
        step(2030, 0, 30, 2048, 2031);
        sleep 1;
        # The event key while parked: an event file of the parking kind.
        my $mark = @files;
        send_code(2020);
        expect_file($mark, 2053, 15);
        sleep 2;
        # Back to driving ends that event and records a normal file again.
        $mark = step(2025, 1, 30, 2032);
        expect_file($mark, 2054, 15);
        expect_file($mark, 2049, 15);
        sleep 2;
        $mark = step(2007, 0, 40, 2048, 2032);
        expect_file($mark, 2049, 15);
    } else {
        for (1 .. 5) {
            my $mark = step(2006, 0, 30, 2048, 2032);
            expect_file($mark, 2049, 15);
        }
        for (1 .. 5) {
            step(2004, 0, 30, 2005);
            my $mark = step(2006, 0, 30, 2048, 2032);
            expect_file($mark, 2049, 15);
        }
    }
    sleep 2;
    send_code(201);
    expect_answers(30, 2009);
    print "peer: files @files\n";
} elsif ($scenario eq "stop-poweroff") {
    send_code(2004);
    expect_code(2005, 20);
    send_code(201);
    expect_code(2009, 20);
} elsif ($scenario eq "instant") {
    send_code(202);
}
print "peer: done\n";

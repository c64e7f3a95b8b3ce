#!/usr/bin/perl
# Independent check of our DKIM signatures: verifies each message file with the
# distribution's DKIM verifier, its resolver pointed at the given name server on
# loopback only. Prints one line per file: the results of its signatures, top first,
# separated by blanks ("pass", "fail", "invalid", ... with the detail in brackets).
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Net::DNS::Resolver;

my $server = shift @ARGV;
my $resolver = Net::DNS::Resolver->new(
    nameservers => [$server], recurse => 1, retry => 1, retrans => 1,
    udp_timeout => 5, tcp_timeout => 5, persistent_udp => 0);
Mail::DKIM::DNS::resolver($resolver);

for my $file (@ARGV) {
    open(my $fh, '<', $file) or die "$file: $!";
    binmode $fh;
    my $dkim = Mail::DKIM::Verifier->new();
    $dkim->load($fh);
    close $fh;
    my @results = map { $_->result . '(' . ($_->result_detail // '') . ')' } $dkim->signatures;
    print join(' ', @results), "\n";
}

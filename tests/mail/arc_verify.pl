#!/usr/bin/perl
# Independent check of ARC chains: validates each message file with the distribution's
# ARC verifier, its resolver pointed at the given name server on loopback only. Prints
# one line per file: the chain result and its detail in brackets.
use strict;
use warnings;
use Mail::DKIM::ARC::Verifier;
use Net::DNS::Resolver;

my $server = shift @ARGV;
my $resolver = Net::DNS::Resolver->new(
    nameservers => [$server], recurse => 1, retry => 1, retrans => 1,
    udp_timeout => 5, tcp_timeout => 5, persistent_udp => 0);
Mail::DKIM::DNS::resolver($resolver);

for my $file (@ARGV) {
    open(my $fh, '<', $file) or die "$file: $!";
    binmode $fh;
    my $arc = Mail::DKIM::ARC::Verifier->new();
    $arc->load($fh);
    close $fh;
    print $arc->result, '(', ($arc->result_detail // ''), ")\n";
}

#!/usr/bin/perl
# Seals a message (standard input, CR LF) with the distribution's ARC signer, for our
# validation to judge: key file, domain, selector, authserv-id, chain value
# (none, pass, fail). Writes the new set above the message.
use strict; use warnings;
use Mail::DKIM::ARC::Signer;
my ($key, $domain, $selector, $srvid, $chain) = @ARGV;
my $signer = Mail::DKIM::ARC::Signer->new(
    Algorithm => 'rsa-sha256', Chain => $chain, Domain => $domain, SrvId => $srvid,
    Selector => $selector, KeyFile => $key);
binmode STDIN; binmode STDOUT;
my $msg = do { local $/; <STDIN> };
$signer->PRINT($msg); $signer->CLOSE;
die 'not sealed: ' . ($signer->result_detail // '') . "\n" unless $signer->result eq 'sealed';
my $sets = $signer->as_string;
$sets =~ s/\015?\012/\015\012/g;
$sets .= "\015\012" unless $sets =~ /\015\012$/;
print $sets, $msg;

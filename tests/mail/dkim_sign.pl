#!/usr/bin/perl
# Signs a message (standard input, CR LF) with the distribution's DKIM module, for our
# verifier to check: key file, selector, c= method, l= (empty: none), over-signing (1),
# optional extra tags ("name=value;name=value").
use strict; use warnings;
use Mail::DKIM::Signer; use Mail::DKIM::Signature;
my ($key, $selector, $method, $length, $over, $extra) = @ARGV;
my $dkim = Mail::DKIM::Signer->new(
    Policy => sub {
        my $d = shift;
        my $sig = Mail::DKIM::Signature->new(Algorithm => 'rsa-sha256', Method => $method,
            Domain => 'example.test', Selector => $selector,
            Headers => $over ? 'from:from:subject:subject:to:to' : $d->headers);
        $sig->body_count($length) if $length ne '';
        for (split /;/, $extra // '') { my ($n, $v) = split /=/, $_, 2; $sig->set_tag($n, $v); }
        $d->add_signature($sig);
        return;
    },
    KeyFile => $key);
binmode STDIN; binmode STDOUT;
my $msg = do { local $/; <STDIN> };
$dkim->PRINT($msg); $dkim->CLOSE;
print 'DKIM-Signature: ', $dkim->signature->as_string =~ s/^DKIM-Signature:\s*//r, "\r\n", $msg;

#!/usr/bin/perl
# Independent check of our DMARC code: the distribution's DMARC module, its resolver
# pointed at the given name server on loopback only. Reads one case a line on stdin
# and prints one answer a line:
#   record NAME             -> "p=.. sp=.. pct=.. adkim=.. aspf=.. rua=.." for the one
#                              valid record at _dmarc.NAME, else "none"
#   eval FROM DKIM SPF      -> "RESULT", with the policy after a fail ("fail reject"),
#                              where DKIM and SPF are DOMAIN:RESULT (or "-" for none)
use strict;
use warnings;
use Mail::DMARC::PurePerl;
use Mail::DMARC::Policy;
use Net::DNS::Resolver;

my $server = shift @ARGV;
my $resolver = Net::DNS::Resolver->new(
    nameservers => [$server], recurse => 1, retry => 1, retrans => 1,
    udp_timeout => 5, tcp_timeout => 5, persistent_udp => 0);
$| = 1;

while (my $line = <STDIN>) {
    chomp $line;
    my ($what, @args) = split ' ', $line;
    next unless $what;
    if ($what eq 'record') {
        my @valid;
        my $reply = $resolver->send("_dmarc.$args[0]", 'TXT');
        for my $rr ($reply ? $reply->answer : ()) {
            next unless $rr->type eq 'TXT';
            my $text = join('', $rr->txtdata);
            my $policy = eval { Mail::DMARC::Policy->new($text) };
            push @valid, $policy if $policy && eval { $policy->is_valid };
        }
        if (@valid != 1) { print "none\n"; next; }
        my $p = $valid[0];
        # the defaults of absent tags written out
        my %default = (sp => '-', pct => 100, adkim => 'r', aspf => 'r', rua => '-');
        print join(' ', map { "$_=" . ($p->$_ // $default{$_}) } qw(p sp pct adkim aspf rua)), "\n";
    } elsif ($what eq 'eval') {
        my ($from, $dkim, $spf) = @args;
        my $dmarc = Mail::DMARC::PurePerl->new;
        $dmarc->set_resolver($resolver);
        $dmarc->source_ip('127.0.0.1');
        $dmarc->envelope_to('example.org');
        $dmarc->header_from($from);
        if ($dkim ne '-') {
            my ($domain, $result) = split /:/, $dkim;
            $dmarc->dkim([{ domain => $domain, selector => 's', result => $result }]);
        } else {
            $dmarc->dkim([]);
        }
        if ($spf ne '-') {
            my ($domain, $result) = split /:/, $spf;
            $dmarc->spf({ domain => $domain, scope => 'mfrom', result => $result });
        }
        my $r = eval { $dmarc->validate };
        if (!$r) { print "error\n"; next; }
        # the disposition of a failed message: the policy applied (pct is 100 here)
        print $r->result, ($r->result eq 'fail' ? ' ' . $r->disposition : ''), "\n";
    }
}

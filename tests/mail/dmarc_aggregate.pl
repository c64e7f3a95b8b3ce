#!/usr/bin/perl
# Prints a DMARC aggregate report made by the distribution's DMARC module: two records
# (one that passed, one whose DKIM and SPF both failed), a policy published for a
# domain written with capitals, and report metadata.
use strict;
use warnings;
use Mail::DMARC::Policy;
use Mail::DMARC::Report::Aggregate;
use Mail::DMARC::Report::Aggregate::Record;

my $agg  = Mail::DMARC::Report::Aggregate->new;
my $meta = $agg->metadata;
$meta->org_name('Receiver & Co');
$meta->email('dmarc@receiver.example');
$meta->report_id('r-4711');
$meta->begin(1700000000);
$meta->end(1700086400);

my $policy = Mail::DMARC::Policy->new('v=DMARC1; p=reject; sp=quarantine; adkim=s; aspf=r; pct=50');
$policy->domain('Example.ORG');
$agg->policy_published($policy);

my $pass = Mail::DMARC::Report::Aggregate::Record->new;
$pass->row->source_ip('192.0.2.10');
$pass->row->count(7);
$pass->row->policy_evaluated({ disposition => 'none', dkim => 'pass', spf => 'pass' });
$pass->identifiers(header_from => 'Example.ORG', envelope_from => 'example.org');
$pass->auth_results->dkim(domain => 'example.org', selector => 's1', result => 'pass');
$pass->auth_results->dkim(domain => 'example.org', selector => 's2', result => 'fail');
$pass->auth_results->spf(domain => 'example.org', scope => 'mfrom', result => 'pass');
$agg->record($pass);

my $fail = Mail::DMARC::Report::Aggregate::Record->new;
$fail->row->source_ip('2001:db8::1');
$fail->row->count(5);
$fail->row->policy_evaluated({ disposition => 'reject', dkim => 'fail', spf => 'fail' });
$fail->identifiers(header_from => 'example.org', envelope_from => 'spoof.example');
$fail->auth_results->dkim(domain => 'spoof.example', selector => 'x', result => 'permerror');
$fail->auth_results->spf(domain => 'spoof.example', scope => 'mfrom', result => 'softfail');
$agg->record($fail);

print $agg->as_xml;

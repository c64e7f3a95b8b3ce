#!/usr/bin/perl
# Verifies the DKIM signatures of one message file with the distribution's verifier; the
# key records come from a file ("selector domain record" per line) instead of DNS.
# Prints the results of the signatures, top first, separated by blanks.
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Mail::DKIM::PublicKey;

my ($records, $file) = @ARGV;
my %keys;
open(my $rf, '<', $records) or die "$records: $!";
while (my $line = <$rf>) {
    chomp $line;
    my ($selector, $domain, $record) = split(/ /, $line, 3);
    $keys{lc("$selector._domainkey.$domain")} = $record;
}
close $rf;

{
    no warnings 'redefine';
    *Mail::DKIM::PublicKey::fetch_async = sub {
        my ($class, %prms) = @_;
        my $record = $keys{lc("$prms{Selector}._domainkey.$prms{Domain}")};
        my $success = ($prms{Callbacks} || {})->{Success} || sub { $_[0] };
        my $key;
        if (defined $record) {
            $key = $class->parse($record);
            $key->{Selector} = $prms{Selector};
            $key->{Domain} = $prms{Domain};
        }
        my $result = $success->($key);
        return sub { $result };
    };
}

open(my $fh, '<', $file) or die "$file: $!";
binmode $fh;
my $dkim = Mail::DKIM::Verifier->new();
$dkim->load($fh);
close $fh;
print join(' ', map { $_->result . '(' . ($_->result_detail // '') . ')' } $dkim->signatures), "\n";

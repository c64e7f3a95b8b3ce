#!/usr/bin/perl
# The same reading as authres_read.py with the distribution's Perl parser of the field.
use strict;
use warnings;
use Mail::AuthenticationResults::Parser;

open(my $fh, '<', $ARGV[0]) or die "$ARGV[0]: $!";
binmode $fh;
my $text = do { local $/; <$fh> };
for my $field (split /\r\n(?=Authentication-Results:)/, $text) {
    $field =~ s/\r\n$//;
    $field =~ s/^Authentication-Results:\s*//;
    $field =~ s/\r\n//g;
    my $header = Mail::AuthenticationResults::Parser->new()->parse($field);
    print $header->value()->value(), "\n";
    for my $entry (@{$header->children()}) {
        my ($reason, @props) = ('');
        for my $child (@{$entry->children()}) {
            # comments are children of their own, without a key
            next if $child->isa('Mail::AuthenticationResults::Header::Comment');
            if ($child->key() eq 'reason') { $reason = $child->value(); }
            else { push @props, $child->key() . '=' . $child->value(); }
        }
        print $entry->key(), '=', $entry->value(), '|', $reason, '|', join(' ', @props), "\n";
    }
}

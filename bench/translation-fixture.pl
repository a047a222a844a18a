#!/usr/bin/perl
# Writes a Translation-en list for a package list, for the scan benchmark
# on a machine whose apt keeps no Translation lists: per record with a
# "Description-md5", its name, that md5 and "Description-en" with the short
# line and a made-up long text of Debian's usual size (Translation-en of
# bookworm main is about 32.7 MB for its 63 thousand records). Same input,
# same output.
#
#   perl bench/translation-fixture.pl LISTDIR/..._main_binary-amd64_Packages \
#     > LISTDIR/..._main_i18n_Translation-en
use strict;
use warnings;

my @words = qw(the program provides a simple fast library for files data network
  image editor text graphical interface command line tool support package this
  contains shared development headers documentation plugin module python perl
  server client system used with many formats written in also allows user);

my $seed = 12345;
sub next_random {
  $seed = ($seed * 1103515245 + 12345) % 2147483648;
  return $seed;
}

my ($name, $short, $md5) = ('', '', '');
sub flush_record {
  if ($name ne '' && $md5 ne '') {
    print "Package: $name\nDescription-md5: $md5\nDescription-en: $short\n";
    # About 430 bytes of long text in lines of about 70, with a paragraph
    # break now and then.
    my $lines = 3 + next_random() % 6;
    for my $l (1 .. $lines) {
      if ($l > 1 && next_random() % 4 == 0) { print " .\n"; next; }
      my $line = '';
      while (length($line) < 66) { $line .= ' ' . $words[next_random() % @words]; }
      print "$line\n";
    }
    print "\n";
  }
  ($name, $short, $md5) = ('', '', '');
}

while (my $line = <>) {
  chomp $line;
  if ($line eq '') { flush_record(); next; }
  if ($line =~ /^Package: (.*)$/) { $name = $1; }
  elsif ($line =~ /^Description: (.*)$/) { $short = $1; }
  elsif ($line =~ /^Description-md5: (.*)$/) { $md5 = $1; }
}
flush_record();

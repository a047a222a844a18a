#!/usr/bin/perl
# Counts dependency answers that hold two packages which cannot be
# installed together: one of them "Conflicts" with or "Breaks" the other
# (its name at the version in the answer, or a virtual name the other
# provides), versions judged by `dpkg --compare-versions`.
#
# Usage: bench/conflicting-pairs.pl LISTDIR ANSWERDIR [SELECTIONDIR]
#   LISTDIR holds decompressed "*_Packages" lists; each file of ANSWERDIR is
#   one answer, a "name version" line per package (a foreign package's name
#   qualified ":arch"), and is named after what was selected. A file of the
#   same name in SELECTIONDIR lists the selected names, one a line: a pair
#   of two selected packages cannot be avoided and is not counted.
# Prints "NAME: conflicting A VERSION / B VERSION" for each pair found
# ("... (both selected)" for those not counted) and, last, "answers holding
# a conflicting pair: C of T".
use strict;
use warnings;

my ($list_dir, $answer_dir, $selection_dir) = @ARGV;
die "usage: $0 LISTDIR ANSWERDIR\n" unless defined $answer_dir && -d $list_dir && -d $answer_dir;

chomp(my $native = `dpkg --print-architecture`);

# "name version" -> { clashes => [[name, op, version]...], provides => [[name, version]...] }
my %record;

sub qualify {
  my ($name, $arch) = @_;
  return $name if $arch eq '' || $arch eq 'all' || $arch eq $native;
  return "$name:$arch";
}

# Entries of a relation field: [name, op, version]; a name's ":any" or
# ":native" qualifier is dropped, another architecture kept.
sub entries {
  my ($text, $owner_arch) = @_;
  my @out;
  for my $entry (split /[,|]/, $text // '') {
    $entry =~ s/\[[^]]*\]//g;
    $entry =~ s/<[^>]*>//g;
    next unless $entry =~ /^\s*([^\s(]+)\s*(?:\(\s*([<>=]+)\s*([^\s)]+)\s*\))?\s*$/;
    my ($name, $op, $version) = ($1, $2 // '', $3 // '');
    if ($name =~ s/:(any|native)$//) {
    } elsif ($name !~ /:/) {
      $name = qualify($name, $owner_arch);
    }
    push @out, [$name, $op, $version];
  }
  return @out;
}

opendir(my $dh, $list_dir) or die "$list_dir: $!\n";
for my $file (sort grep { /_Packages$/ } readdir $dh) {
  open(my $fh, '<', "$list_dir/$file") or die "$file: $!\n";
  local $/ = '';
  while (my $paragraph = <$fh>) {
    my %f;
    my $last;
    for my $line (split /\n/, $paragraph) {
      if ($line =~ /^([A-Za-z0-9-]+):\s*(.*)$/) {
        $last = lc $1;
        $f{$last} = $2;
      } elsif (defined $last && $line =~ /^\s/) {
        $f{$last} .= ' ' . $line;
      }
    }
    next unless defined $f{package} && defined $f{version};
    my $arch = $f{architecture} // '';
    my $key = qualify($f{package}, $arch) . ' ' . $f{version};
    next if exists $record{$key};
    my @clashes = (entries($f{conflicts}, $arch), entries($f{breaks}, $arch));
    my @provides = map { [$_->[0], $_->[2]] } entries($f{provides}, $arch);
    $record{$key} = { clashes => \@clashes, provides => \@provides };
  }
  close $fh;
}
closedir $dh;

my %verdict;
sub version_meets {
  my ($version, $op, $required) = @_;
  return 1 if $op eq '';
  return 0 if $version eq '';
  my %word = ('=' => 'eq', '>>' => 'gt', '<<' => 'lt', '>=' => 'ge', '<=' => 'le', '>' => 'ge', '<' => 'le');
  my $w = $word{$op} or return 0;
  my $k = "$version $w $required";
  $verdict{$k} //= system('dpkg', '--compare-versions', $version, $w, $required) == 0 ? 1 : 0;
  return $verdict{$k};
}

my ($answers, $conflicting) = (0, 0);
opendir(my $ah, $answer_dir) or die "$answer_dir: $!\n";
for my $answer (sort grep { !/^\./ && -f "$answer_dir/$_" } readdir $ah) {
  open(my $fh, '<', "$answer_dir/$answer") or die "$answer: $!\n";
  my @packages;
  while (my $line = <$fh>) {
    push @packages, [$1, $2] if $line =~ /^(\S+) (\S+)/;
  }
  close $fh;
  next unless @packages;
  ++$answers;
  my %selected;
  if (defined $selection_dir && open(my $sh, '<', "$selection_dir/$answer")) {
    while (my $line = <$sh>) {
      $selected{$1} = 1 if $line =~ /^\s*(\S+)/;
    }
    close $sh;
  }
  # Who stands for each name: the real package, and every provider.
  my (%real, %providers);
  for my $p (@packages) {
    my ($name, $version) = @$p;
    $real{$name} = $version;
    my $r = $record{"$name $version"} or next;
    push @{$providers{$_->[0]}}, [$name, $_->[1]] for @{$r->{provides}};
  }
  my (@pairs, %seen);
  for my $p (@packages) {
    my ($name, $version) = @$p;
    my $r = $record{"$name $version"} or next;
    for my $c (@{$r->{clashes}}) {
      my ($target, $op, $required) = @$c;
      my @hit;
      if ($target ne $name && exists $real{$target} && version_meets($real{$target}, $op, $required)) {
        push @hit, $target;
      }
      for my $provider (@{$providers{$target} // []}) {
        my ($other, $provided_version) = @$provider;
        next if $other eq $name;
        # An unversioned clash hits every provide, a versioned one only a
        # versioned provide that meets it.
        next if $op ne '' && ($provided_version eq '' || !version_meets($provided_version, $op, $required));
        push @hit, $other;
      }
      for my $other (@hit) {
        my $pair = join ' / ', sort("$name $version", "$other $real{$other}");
        next if $seen{$pair}++;
        if ($selected{$name} && $selected{$other}) {
          print "$answer: conflicting $pair (both selected)\n";
        } else {
          push @pairs, $pair;
        }
      }
    }
  }
  next unless @pairs;
  ++$conflicting;
  print "$answer: conflicting $_\n" for @pairs;
}
closedir $ah;
print "answers holding a conflicting pair: $conflicting of $answers\n";

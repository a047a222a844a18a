// The texts that the status and download commands show for a download
// record: the fields of its current item and the display name of a
// source. Stateless; the record passed in is the caller's own copy.
#pragma once

#include <string>

#include "debian/source.h"
#include "state/kest_server_system.h"
#include "util/text.h"

namespace kest {

// A source as the download answers name it: its PPA text, release and
// component, separated by blanks.
std::string download_source_name(const Source& source);

// How the record names item i: a package by its name; a list by its
// source and, once its downloader has reported, the file it fetches
// ("deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.xz
// bookworm main" where the PPA text is the list's address, else
// "ppa.launchpad.net/team/tools jammy main (Packages.xz)").
std::string download_item_name(const DownloadStatus& status, int i);

// The fields of the whole download: "running_items" (the names of the items
// in progress), "finished_count", "overall_size" (bytes that arrived, as
// far as the sizes are known) and "overall_transfer_rate" (those bytes over
// the time since the download started, until it ended).
std::string download_overall_fields(const DownloadStatus& status);

// The fields of the record's current item, from "current_index" to
// "max_count", then the fields of the whole download, without the
// enclosing braces; the item as download_item_name names it. Absent when no item is current:
// the index is -1 (nothing has reported yet) or not below the number of
// items (a package download of nothing).
OptString download_current_item_fields(const DownloadStatus& status);

}  // namespace kest

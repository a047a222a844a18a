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

// The fields of the record's current item, from "current_index" to
// "max_count", without the enclosing braces. Absent when no item is current:
// the index is -1 (nothing has reported yet) or not below the number of
// items (a package download of nothing).
OptString download_current_item_fields(const DownloadStatus& status);

}  // namespace kest

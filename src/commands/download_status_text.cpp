#include "commands/download_status_text.h"

#include "util/size_converter.h"
#include "commands/json_answer.h"
#include "commands/json_answer.h"

namespace kest {

std::string download_source_name(const Source& source) {
  return source.ppa() + " " + source.release() + " " + source.component();
}

OptString download_current_item_fields(const DownloadStatus& s) {
  const int i = s.index;
  if (i < 0 || i >= s.item_count() || static_cast<std::size_t>(i) >= s.progress.size()) return std::nullopt;
  std::string item, size;
  if (s.download_type == DownloadType::PACKAGE) {
    const auto& pkg = s.packages[i];
    item = pkg ? json::value(pkg->name()) : "";
    // The size from the package list, not the downloader's text.
    size = SizeConverter::convert(pkg ? pkg->size() : std::nullopt);
  } else {
    const auto& src = s.sources[i];
    item = src ? json::escape_text(download_source_name(*src)) : "";
    // axel gives the size in bytes; aria2c gives its own form ("8.8MiB",
    // "0B" before it knows), which is shown as it is.
    const OptString& given = s.size[i];
    const bool bytes = given && !given->empty() &&
                       given->find_first_not_of("0123456789") == std::string::npos;
    size = !given || bytes ? SizeConverter::convert(given) : json::escape_text(*given);
  }
  // The irregular blanks around the commas belong to the answer.
  return format(
      "\"current_index\" : \"%d\", \"current_item\" : \"%s\" , \"current_size\" : \"%s\" ,\"current_progress\" : "
      "\"%d\", \"current_transfer_rate\" : \"%s\" , \"overall_progress_success\" : \"%d\" , "
      "\"overall_progress_failed\" : \"%d\" , \"max_count\" : \"%d\" ",
      i + 1, item.c_str(), size.c_str(), s.progress[i], json::value(s.transfer_rate[i]).c_str(),
      s.overall_progress_success, s.overall_progress_failed, s.item_count());
}

}  // namespace kest

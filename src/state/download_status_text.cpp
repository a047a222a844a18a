#include "state/download_status_text.h"

#include "base/size_converter.h"
#include "server/json_answer.h"
#include "state/json_text.h"

namespace kest {

std::string download_source_name(const Source& source) {
  return source.ppa() + " " + source.release() + " " + source.component();
}

std::string download_item_name(const DownloadStatus& s, int i) {
  if (s.download_type == DownloadType::PACKAGE) {
    const auto& pkg = i >= 0 && i < static_cast<int>(s.packages.size()) ? s.packages[i] : nullptr;
    return pkg ? pkg->name().value_or("") : "";
  }
  const auto& src = i >= 0 && i < static_cast<int>(s.sources.size()) ? s.sources[i] : nullptr;
  if (!src) return "";
  if (i >= static_cast<int>(s.address.size()) || !s.address[i]) return download_source_name(*src);
  // The file actually fetched: ".xz" where the release offers it smaller,
  // ".gz" otherwise. A PPA text that is the list's address names it in
  // place of the address's own file; any other gets it after the name.
  const std::string& link = src->link();
  const std::string& address = *s.address[i];
  const std::string listed = link.substr(link.rfind('/') + 1);
  const std::string fetched = address.substr(address.rfind('/') + 1);
  std::string ppa = src->ppa();
  if (!listed.empty() && ends_with(ppa, "/" + listed)) {
    ppa = ppa.substr(0, ppa.size() - listed.size()) + fetched;
    return ppa + " " + src->release() + " " + src->component();
  }
  return download_source_name(*src) + " (" + fetched + ")";
}

OptString download_current_item_fields(const DownloadStatus& s) {
  const int i = s.index;
  if (i < 0 || i >= s.item_count() || static_cast<std::size_t>(i) >= s.progress.size()) return std::nullopt;
  std::string item, size;
  if (s.download_type == DownloadType::PACKAGE) {
    const auto& pkg = s.packages[i];
    item = json::escape_text(download_item_name(s, i));
    // The size from the package list, not the downloader's text.
    size = SizeConverter::convert(pkg ? pkg->size() : std::nullopt);
  } else {
    item = json::escape_text(download_item_name(s, i));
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

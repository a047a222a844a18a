#include "commands/download_status_text.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "util/size_converter.h"
#include "commands/json_answer.h"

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

namespace {

// Bytes of a size text that is a plain number, else 0.
std::uint64_t bytes_of(const OptString& text) {
  if (!text || text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoull(*text);
}

std::string item_name(const DownloadStatus& s, std::size_t i) {
  return json::escape_text(download_item_name(s, static_cast<int>(i)));
}

}  // namespace

std::string download_overall_fields(const DownloadStatus& s) {
  std::string running;
  int finished = 0;
  std::uint64_t bytes = 0;
  const std::size_t n = std::min(static_cast<std::size_t>(s.item_count()), s.progress.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The list's size for a package, the program's for a list.
    const std::uint64_t size = s.download_type == DownloadType::PACKAGE
                                   ? (s.packages[i] ? bytes_of(s.packages[i]->size()) : 0)
                                   : bytes_of(s.size[i]);
    if (s.status_type[i] == DownloadStatusType::FINISHED) {
      ++finished;
      bytes += size;
    } else if (i < s.running.size() && s.running[i]) {
      if (!running.empty()) running += ",";
      running += "\"" + item_name(s, i) + "\"";
      bytes += size / 100 * static_cast<std::uint64_t>(std::clamp(s.progress[i], 0, 100));
    }
  }
  const auto end = s.ended_at.value_or(std::chrono::steady_clock::now());
  const double seconds = std::chrono::duration<double>(end - s.started_at).count();
  const std::uint64_t rate = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds) : 0;
  return format("\"running_items\" : [%s] , \"finished_count\" : \"%d\" , \"overall_size\" : \"%s\" , "
                "\"overall_transfer_rate\" : \"%s/s\" ",
                running.c_str(), finished, SizeConverter::convert(std::to_string(bytes)).c_str(),
                SizeConverter::convert(std::to_string(rate)).c_str());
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
      "\"overall_progress_failed\" : \"%d\" , \"max_count\" : \"%d\" , %s",
      i + 1, item.c_str(), size.c_str(), s.progress[i], json::value(s.transfer_rate[i]).c_str(),
      s.overall_progress_success, s.overall_progress_failed, s.item_count(), download_overall_fields(s).c_str());
}

}  // namespace kest

#include "commands/download_status_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "util/size_converter.h"
#include "commands/json_answer.h"
#include "state/download_progress.h"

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

std::string item_name(const DownloadStatus& s, std::size_t i) {
  return json::escape_text(download_item_name(s, static_cast<int>(i)));
}

}  // namespace

std::string download_overall_fields(const DownloadStatus& s) {
  const auto now = s.ended_at.value_or(std::chrono::steady_clock::now());
  const DownloadProgress::Figures f = s.figures.figures(now);
  // The files under way, each with its own figures.
  std::string running, items;
  const std::size_t n = std::min(static_cast<std::size_t>(s.item_count()), s.progress.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= s.running.size() || !s.running[i]) continue;
    const DownloadProgress::Item* item = s.figures.item(static_cast<int>(i));
    const std::uint64_t done = item ? item->done : 0;
    const bool known = item && item->total;
    const std::uint64_t total = known ? *item->total : 0;
    const std::string total_text = known ? std::to_string(total) : "";
    const std::string percent_text = total > 0 ? std::to_string(std::min<std::uint64_t>(100, done * 100 / total)) : "";
    const std::string size_total = known ? apt_size(total) : "";
    if (!running.empty()) running += ",";
    running += "\"" + item_name(s, i) + "\"";
    if (!items.empty()) items += ",";
    items += format(
        " { \"name\" : \"%s\" , \"bytes_done\" : \"%llu\" , \"bytes_total\" : \"%s\" , \"percent\" : \"%s\" , "
        "\"size_done\" : \"%s\" , \"size_total\" : \"%s\" , \"rate\" : \"%s\" } ",
        item_name(s, i).c_str(), static_cast<unsigned long long>(done), total_text.c_str(), percent_text.c_str(),
        apt_size(done).c_str(), size_total.c_str(), apt_rate(s.figures.item_rate(static_cast<int>(i), now)).c_str());
  }
  const std::optional<int> percent = f.percent();
  return format(
      "\"running_items\" : [%s] , \"finished_count\" : \"%d\" , \"overall_size\" : \"%s\" , "
      "\"overall_transfer_rate\" : \"%s\" , \"bytes_done\" : \"%llu\" , \"bytes_total\" : \"%llu\" , "
      "\"bytes_total_known\" : \"%s\" , \"size_done\" : \"%s\" , \"size_total\" : \"%s\" , "
      "\"percent_done\" : \"%s\" , \"files_done\" : \"%d\" , \"files_failed\" : \"%d\" , "
      "\"files_stopped\" : \"%d\" , \"files_total\" : \"%d\" , \"rate\" : \"%llu\" , "
      "\"seconds_left\" : \"%s\" , \"stop_requested\" : \"%s\" , \"ended\" : \"%s\" , \"items\" : [%s] ",
      running.c_str(), f.files_done, apt_size(f.bytes_done).c_str(), apt_rate(f.rate).c_str(),
      static_cast<unsigned long long>(f.bytes_done), static_cast<unsigned long long>(f.bytes_total),
      f.total_known ? "true" : "false", apt_size(f.bytes_done).c_str(), apt_size(f.bytes_total).c_str(),
      percent ? std::to_string(*percent).c_str() : "", f.files_done, f.files_failed, f.files_stopped, f.files_total,
      static_cast<unsigned long long>(f.rate),
      f.seconds_left ? std::to_string(static_cast<long long>(std::ceil(*f.seconds_left))).c_str() : "",
      s.stop_requested ? "true" : "false", s.ended_at ? "true" : "false", items.c_str());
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
    const bool bytes = given && !given->empty() && given->find_first_not_of("0123456789") == std::string::npos;
    size = !given || bytes ? SizeConverter::convert(given) : json::escape_text(*given);
  }
  // The item's percentage of its bytes and its rate over the window, from
  // the same figures as the rest; the program's own text only where the
  // figures know nothing yet.
  const auto now = s.ended_at.value_or(std::chrono::steady_clock::now());
  int progress = s.progress[i];
  std::string rate = json::value(s.transfer_rate[i]);
  if (const DownloadProgress::Item* item = s.figures.item(i)) {
    if (item->total && *item->total > 0)
      progress = static_cast<int>(std::min<std::uint64_t>(100, item->done * 100 / *item->total));
    if (item->state == ItemState::RUNNING) rate = apt_rate(s.figures.item_rate(i, now));
  }
  // The irregular blanks around the commas belong to the answer.
  return format(
      "\"current_index\" : \"%d\", \"current_item\" : \"%s\" , \"current_size\" : \"%s\" ,\"current_progress\" : "
      "\"%d\", \"current_transfer_rate\" : \"%s\" , \"overall_progress_success\" : \"%d\" , "
      "\"overall_progress_failed\" : \"%d\" , \"max_count\" : \"%d\" , %s",
      i + 1, item.c_str(), size.c_str(), progress, rate.c_str(), s.overall_progress_success, s.overall_progress_failed,
      s.item_count(), download_overall_fields(s).c_str());
}

}  // namespace kest

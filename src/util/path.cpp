#include "util/path.h"

namespace kest {

std::string build_path(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (first) {
      out = part;
      first = false;
      continue;
    }
    bool has_tail = !out.empty() && (out.back() == '/' || out.back() == kPathSeparator);
    while (!part.empty() && (part.front() == '/' || part.front() == kPathSeparator)) part.remove_prefix(1);
    if (!has_tail) out += kPathSeparator;
    out += part;
  }
  return out;
}

std::filesystem::path fs_path(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kest

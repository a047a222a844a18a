/*
 * Sends text to the standard streams under one mutex shared by both, so a write and its flush
 * finish before another begins.
 */
#include "util/console.h"

#include <cstdio>
#include <mutex>

namespace kest::console {
namespace {
// Built on first use, so callers running during static initialization find it ready.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}
void put(std::FILE* f, std::string_view text) {
  std::lock_guard lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void out(std::string_view text) { put(stdout, text); }
void err(std::string_view text) { put(stderr, text); }

}  // namespace kest::console

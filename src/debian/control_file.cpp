/*
 * Cuts a stream of bytes into lines and tells the sink which are fields, continuations or
 * paragraph ends. feed() completes a line left over in partial_, then passes the other whole lines
 * straight from the caller's bytes through read_whole_lines() to read_line(), which sorts them by
 * kind. The rest after the last line feed waits in partial_ for the next feed() or for finish().
 * Once overlong_ is set, the sink gets no further calls.
 */
#include "debian/control_file.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest {
namespace {

// The ASCII white space set of the text helpers, inlined: this runs for
// every byte at both ends of every field.
inline bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && white(s[begin])) ++begin;
  while (end > begin && white(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

void ControlParagraphReader::read_line(std::string_view line) {
  if (line.size() > max_line_) overlong_ = true;
  if (overlong_) return;
  // Tested before the colon search: " third: x" belongs to the field above and must not become a
  // field named "third".
  if (!line.empty() && line.front() == ' ') {
    sink_.continuation(line);
    return;
  }
  // Keys are short: a plain loop finds the colon sooner than a call would.
  std::size_t at = 0;
  while (at < line.size() && line[at] != ':') ++at;
  if (at < line.size()) {
    sink_.field(strip(line.substr(0, at)), strip(line.substr(at + 1)));
    paragraph_open_ = true;
    return;
  }
  if (strip(line).empty()) {
    paragraph_open_ = false;
    sink_.paragraph_end();
  }
}

void ControlParagraphReader::feed(std::string_view data) {
  if (overlong_) return;
  const char* p = data.data();
  const char* const end = p + data.size();
  if (!partial_.empty()) {
    const void* nl = std::memchr(p, '\n', end - p);
    if (nl == nullptr) {
      if (partial_.size() + (end - p) > max_line_) {
        overlong_ = true;
        // Swapping with an empty string gives the buffer back; clear() may keep its capacity.
        std::string().swap(partial_);
        return;
      }
      partial_.append(p, end);
      return;
    }
    if (partial_.size() + (static_cast<const char*>(nl) - p) > max_line_) {
      overlong_ = true;
      std::string().swap(partial_);
      return;
    }
    partial_.append(p, static_cast<const char*>(nl));
    read_line(partial_);
    partial_.clear();
    p = static_cast<const char*>(nl) + 1;
  }
  p = read_whole_lines(p, end);
  if (overlong_) return;
  if (static_cast<std::size_t>(end - p) > max_line_) {
    overlong_ = true;
    return;
  }
  // Copied because the caller may reuse its bytes once feed() returns.
  partial_.assign(p, end);
}

const char* ControlParagraphReader::read_whole_lines(const char* p, const char* const end) {
  const char* line = p;
#if defined(__SSE2__)
  // Lines are short: rather than one search per line, mark every line feed
  // of 64 bytes at a time and walk the marks.
  const __m128i feed = _mm_set1_epi8('\n');
  auto marks = [&feed](const char* at) {
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), feed)));
  };
  for (; end - p >= 64; p += 64) {
    // Bit i stands for p[i], so taking the lowest bit first keeps the lines in text order. The
    // marks are widened to 64 bits before shifting, as a 32-bit value cannot be shifted by 32 or
    // more.
    std::uint64_t mask = marks(p) | (std::uint64_t{marks(p + 16)} << 16) | (std::uint64_t{marks(p + 32)} << 32) |
                         (std::uint64_t{marks(p + 48)} << 48);
    while (mask != 0) {
      const char* const nl = p + __builtin_ctzll(mask);
      read_line(std::string_view(line, nl - line));
      line = nl + 1;
      mask &= mask - 1;
    }
  }
#endif
  // Starts from `line`, not p: an unfinished line may have begun in an earlier block.
  while (true) {
    const void* nl = std::memchr(line, '\n', end - line);
    if (nl == nullptr) return line;
    read_line(std::string_view(line, static_cast<const char*>(nl) - line));
    line = static_cast<const char*>(nl) + 1;
  }
}

void ControlParagraphReader::finish() {
  // The paragraph that was cut short gets no paragraph_end(), so a sink never sees it as complete.
  if (overlong_) {
    std::string().swap(partial_);
    paragraph_open_ = false;
    return;
  }
  if (!partial_.empty()) {
    read_line(partial_);
    partial_.clear();
  }
  if (paragraph_open_) {
    paragraph_open_ = false;
    sink_.paragraph_end();
  }
}

void ControlParagraphReader::parse(std::string_view text, ControlFieldSink& sink) {
  ControlParagraphReader reader(sink);
  reader.feed(text);
  reader.finish();
}

}  // namespace kest

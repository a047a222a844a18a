#include "util/size_converter.h"

#include <charconv>
#include <cmath>
#include <iterator>

namespace kest {
namespace {

// Reads a leading decimal floating-point number with "." as the decimal
// point whatever the locale: leading white space, a sign, digits, a
// fraction and an exponent; reading stops at the first character that does
// not fit, and no number gives 0.
double parse_leading_double(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // from_chars takes no "+" and would accept a second sign; the sign is
  // handled above.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return 0;
  return negative ? -value : value;
}

}  // namespace

std::string SizeConverter::convert(const OptString& size) { return bytes_text(size ? parse_leading_double(*size) : 0); }

std::string SizeConverter::bytes_text(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  constexpr std::size_t kLast = std::size(kUnits) - 1;
  if (!std::isfinite(bytes) || bytes < 0) bytes = 0;
  std::size_t unit = 0;
  double scaled = bytes;
  while (unit < kLast && std::round(scaled) >= 1000) {
    scaled /= 1000;
    ++unit;
  }
  if (unit == 0) return format("%.0f B", std::round(scaled));
  double shown = std::round(scaled * 10) / 10;
  char buffer[64];
  std::to_chars_result written{};
  if (shown < 10) {
    written = std::to_chars(buffer, buffer + sizeof buffer, shown, std::chars_format::fixed, 1);
  } else {
    written = std::to_chars(buffer, buffer + sizeof buffer, std::round(scaled), std::chars_format::fixed, 0);
  }
  if (written.ec != std::errc()) return "0 B";
  return std::string(buffer, written.ptr) + " " + kUnits[unit];
}

}  // namespace kest

#include "util/size_converter.h"

#include <charconv>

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

std::string SizeConverter::convert(const OptString& size) {
  if (!size) return "0 bytes";
  const std::size_t length = size->size();
  const double value = parse_leading_double(*size);
  std::string text;
  if (length <= 3) {
    text = *size + " bytes";
  } else if (length <= 6) {
    text = format("%0.00f kb", value / 1000);
  } else if (length <= 9) {
    text = format("%0.00f mb", value / 1000000);
  } else {
    text = format("%0.00f gb", value / 1000000000);
  }
  return trim(text);
}

}  // namespace kest

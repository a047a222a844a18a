// Joining paths with the platform's separator, without doubling separators
// where a part already ends or starts with one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kest {

inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

std::string build_path(std::initializer_list<std::string_view> parts);

}  // namespace kest

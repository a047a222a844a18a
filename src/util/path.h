// Joining paths with the platform's separator, without doubling separators
// where a part already ends or starts with one; UTF-8 text to and from
// std::filesystem paths.
#pragma once

#include <filesystem>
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

// The program keeps paths as UTF-8 text. A std::filesystem::path made from
// a char string reads it in the C library's locale on Windows (each byte
// a character of its own), so every path handed to std::filesystem comes
// from fs_path. path_text gives a path back as UTF-8 text (the C++
// library's string() does the same on Windows; path_text says so outright).
std::filesystem::path fs_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& path);

}  // namespace kest

// The long descriptions of a repository's Translation lists
// ("dists/<suite>/<component>/i18n/Translation-<lang>"): Debian's package
// lists carry only the short description and its "Description-md5"; the
// Translation list of a language holds, per description, "Package",
// "Description-md5" and "Description-<lang>" (the short line and the long
// text below it). Also which languages are fetched and read, and the names
// of the lists.
//
// A TranslationTable is filled by one thread (with helpers of its own)
// and then only read (every list is read before the first find); any
// number of threads may read it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace kest {

// The languages whose Translation lists are wanted, most wanted first: the
// user's language from LANGUAGE (a ":" list), else LC_ALL, LC_MESSAGES or
// LANG (the first set), as "de_DE" and then "de" (the encoding and a
// "@modifier" left out), always ending with "en"; "C" and "POSIX" mean
// English. `environment` reads a variable (absent when unset or empty).
std::vector<std::string> translation_languages(const std::function<OptString(const char*)>& environment);
// The same from this process's environment.
std::vector<std::string> translation_languages();

// The relative path of a component's Translation list in its release's
// directory: "main/i18n/Translation-en".
std::string translation_path(std::string_view component, std::string_view language);

// The name a component's Translation lists share up to the language, from
// the name of one of its package lists:
// "host_debian_dists_bookworm_main_binary-amd64_Packages" gives
// "host_debian_dists_bookworm_main_i18n_Translation-". Empty for a name of
// no component's list (a flat repository's, the status file).
std::string translation_name_prefix(std::string_view packages_list_name);
// Whether a list's file name is a Translation list's.
bool is_translation_list_name(std::string_view name);

class TranslationTable {
 public:
  TranslationTable();
  TranslationTable(TranslationTable&&) noexcept;
  TranslationTable& operator=(TranslationTable&&) noexcept;
  ~TranslationTable();

  // Reads one Translation list; `rank` orders the languages (0 the most
  // wanted): a description already known from a list of a lower rank stays.
  // The text is kept and read in parts side by side (on up to `threads`
  // helper threads). False, with a message in *error, when the file cannot
  // be read or is over the scan's limit.
  bool read_file(const std::string& path, int rank, std::string* error, unsigned threads = 0);
  // The same from a text, which the table keeps.
  void read_text(std::string text, int rank, unsigned threads = 0);

  // The description whose md5 is `md5` (32 hexadecimal digits, either
  // case), else, where `md5` is empty, the one of the package `name`: the
  // short line, a line break and the long text, as a package list writes a
  // description (each line without trailing blanks, cut before 64 KiB).
  // Absent when none is known, or `md5` is no md5.
  OptString find(std::string_view md5, std::string_view name) const;

  std::size_t size() const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

}  // namespace kest

// One Debian package as the system knows it: the fields of one paragraph of
// a package list or of the dpkg status file, plus the marks the system adds
// (status, installed version, reverse dependencies, pin, source). Records
// are shared (std::shared_ptr) between the package maps, section lists,
// paged listings and result lists, so a change of status is seen through
// all of them. A record is filled by one thread while a list is read; the
// marks are changed only by the scan and marking steps.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace kest {

enum class PackageStatusType { AVAILABLE = 0, INSTALLED = 1, UPGRADABLE = 2, DOWNLOADED = 3, NEWER = 4 };

// "available", "installed", "upgradable", "downloaded", "newer".
const char* package_status_short_name(PackageStatusType status);

// A record's "Multi-Arch" value; `no` also for a record without one or
// with a value dpkg does not know.
enum class MultiArch : std::uint8_t { no, same, foreign, allowed };

// The kind a "Multi-Arch" value names ("foreign" gives `foreign`).
MultiArch multi_arch_of(std::string_view value);

// A record's "Priority" as a rank, most important first, the way apt ranks
// them: "required" 1, "important" 2, "standard" 3, "optional" 4, "extra" 5;
// 0 for a record without one or with another word.
std::uint8_t priority_rank_of(std::string_view value);

class Package {
 public:
  // The text fields, in the order of the record's table. `key_of` gives the
  // paragraph key of each (none for `extra`).
  enum class Field : std::uint8_t {
    name,
    version,
    installed_version,
    description,
    depends,
    reverse_depends,
    filename,
    size,
    installed_size,
    recommends,
    pre_depends,
    provides,
    suggests,
    conflicts,
    breaks,
    md5sum,
    sha256,
    section,
    source,
    status_string,
    // "Description-md5": what a Translation list's long description is
    // found by; stored only while a scan joins them.
    description_md5,
    extra,
    count_
  };
  static constexpr std::size_t kFieldCount = static_cast<std::size_t>(Field::count_);

  Package() = default;
  Package(const Package& other);
  Package& operator=(const Package& other);
  Package(Package&&) noexcept = default;
  Package& operator=(Package&&) noexcept = default;

  // The paragraph key of a field ("Package", "Version", "Installed Version",
  // ...), or nothing for a field without one.
  static std::optional<std::string_view> key_of(Field field);
  // The field a paragraph key names, or nothing.
  static std::optional<Field> field_of(std::string_view key);

  const OptString& get(Field f) const {
    const int i = kSlot[static_cast<std::size_t>(f)];
    if (i >= 0) return common_[static_cast<std::size_t>(i)];
    return rare_ ? (*rare_)[static_cast<std::size_t>(-i - 1)] : kAbsent;
  }
  void set(Field f, OptString value) { slot(f) = std::move(value); }

  // A copy of the field named by a paragraph key; absent for other keys.
  OptString get_value(std::string_view key) const;
  // Sets the field named by a paragraph key and returns true; false (and no
  // change) for other keys. "Section" keeps only the part after a component
  // prefix ("universe/utils" gives "utils").
  bool set_value(std::string_view key, std::string_view val);

  // Named accessors for the fields.
  const OptString& name() const { return get(Field::name); }
  const OptString& version() const { return get(Field::version); }
  const OptString& installed_version() const { return get(Field::installed_version); }
  const OptString& description() const { return get(Field::description); }
  const OptString& depends() const { return get(Field::depends); }
  const OptString& reverse_depends() const { return get(Field::reverse_depends); }
  const OptString& filename() const { return get(Field::filename); }
  const OptString& size() const { return get(Field::size); }
  const OptString& installed_size() const { return get(Field::installed_size); }
  const OptString& recommends() const { return get(Field::recommends); }
  const OptString& pre_depends() const { return get(Field::pre_depends); }
  const OptString& provides() const { return get(Field::provides); }
  const OptString& suggests() const { return get(Field::suggests); }
  const OptString& conflicts() const { return get(Field::conflicts); }
  const OptString& breaks() const { return get(Field::breaks); }
  const OptString& md5sum() const { return get(Field::md5sum); }
  const OptString& sha256() const { return get(Field::sha256); }
  const OptString& section() const { return get(Field::section); }
  // "Source": the source package's name, with its version in brackets when
  // it differs from the record's ("mesa (22.3.6-1)"); absent when the
  // source has the package's own name and version.
  const OptString& source() const { return get(Field::source); }
  const OptString& status_string() const { return get(Field::status_string); }
  const OptString& description_md5() const { return get(Field::description_md5); }
  const OptString& extra() const { return get(Field::extra); }
  void set_name(OptString v) { set(Field::name, std::move(v)); }
  void set_version(OptString v) { set(Field::version, std::move(v)); }
  void set_installed_version(OptString v) { set(Field::installed_version, std::move(v)); }
  void set_reverse_depends(OptString v) { set(Field::reverse_depends, std::move(v)); }
  void set_filename(OptString v) { set(Field::filename, std::move(v)); }
  void set_status_string(OptString v) { set(Field::status_string, std::move(v)); }
  void set_extra(OptString v) { set(Field::extra, std::move(v)); }

  std::optional<PackageStatusType> status() const { return status_; }
  void set_status(std::optional<PackageStatusType> s) { status_ = s; }
  std::optional<PackageStatusType> old_status() const { return old_status_; }
  void set_old_status(std::optional<PackageStatusType> s) { old_status_ = s; }
  bool forced() const { return forced_; }
  void set_forced(bool f) { forced_ = f; }
  std::int32_t source_index() const { return source_index_; }
  void set_source_index(std::int32_t i) { source_index_ = i; }
  MultiArch multi_arch() const { return multi_arch_; }
  void set_multi_arch(MultiArch m) { multi_arch_ = m; }
  // The "Priority" rank (priority_rank_of) and whether the record says
  // "Essential: yes"; the dependency finder ranks providers by them.
  std::uint8_t priority_rank() const { return priority_rank_; }
  void set_priority_rank(std::uint8_t rank) { priority_rank_ = rank; }
  bool essential() const { return essential_; }
  void set_essential(bool e) { essential_ = e; }
  // Where the scan first met a record of this name: its place among all
  // the records read, in list order (0: not from a list).
  std::uint32_t read_order() const { return read_order_; }
  void set_read_order(std::uint32_t order) { read_order_ = order; }

  // The name under which the package file is stored in a project: the last
  // path element of `filename`. Nothing when that element could name a
  // place outside the packages directory (empty, ".", "..", or a backslash
  // or NUL byte anywhere in the value): such a record has no downloadable
  // file.
  OptString download_file_name() const;
  // The name apt gives this record's archive in its cache directory:
  // "name_version_arch.ext" with "_", ":" (an epoch's colon), "%" and bytes
  // outside printable ASCII written as "%xx" (arch also quotes "."). The
  // architecture and extension come from the pool file name, the name is
  // the bare package name. Absent without a usable file name.
  OptString apt_archive_name() const;

  // The natural order of records: their versions in dpkg's order, 0 when
  // either has none (names are not compared).
  int compare_to(const Package& other) const;
  // Byte-wise order of the names (bytes as unsigned): -1, 0 or 1. An
  // absent name counts as the empty text.
  static int compare_function(const Package& a, const Package& b);
  // The by-name order of records for sorting (compare_function < 0).
  static bool name_less(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b);

 private:
  // Fields most records carry live in the record; the others (set by
  // marking, or present in few paragraphs) in a block made on first use,
  // which keeps a scan of tens of thousands of records compact.
  static constexpr std::size_t kCommonCount = 15;
  static constexpr std::size_t kRareCount = kFieldCount - kCommonCount;
  // Per field: its index among the common fields, or -1 - its index among
  // the rare ones.
  static constexpr std::array<int, kFieldCount> kSlot = {
      0,   // name
      1,   // version
      -1,  // installed_version
      2,   // description
      3,   // depends
      -2,  // reverse_depends
      4,   // filename
      5,   // size
      6,   // installed_size
      7,   // recommends
      8,   // pre_depends
      9,   // provides
      -3,  // suggests
      -4,  // conflicts
      -5,  // breaks
      10,  // md5sum
      11,  // sha256
      12,  // section
      13,  // source
      -6,  // status_string
      14,  // description_md5
      -7,  // extra
  };
  static const OptString kAbsent;
  OptString& slot(Field f);

  std::array<OptString, kCommonCount> common_;
  std::unique_ptr<std::array<OptString, kRareCount>> rare_;
  std::optional<PackageStatusType> status_ = PackageStatusType::AVAILABLE;
  std::optional<PackageStatusType> old_status_;
  bool forced_ = false;
  // Beside forced_, in what would be padding: the record does not grow.
  MultiArch multi_arch_ = MultiArch::no;
  std::uint8_t priority_rank_ = 0;
  bool essential_ = false;
  std::int32_t source_index_ = -1;
  std::uint32_t read_order_ = 0;
};

using PackagePtr = std::shared_ptr<Package>;
// Package maps are ordered by name, byte-wise.
using PackageMap = std::map<std::string, PackagePtr, std::less<>>;

}  // namespace kest

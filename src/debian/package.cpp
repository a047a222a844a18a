/*
 * Maps the keys of package list paragraphs to the fields of a Package, stores their text, and
 * derives file names and orderings from it. Text arriving by key goes through field_of() to a
 * Field and then through slot() to its storage, which is either an array inside the object or a
 * block allocated on first use. The archive name builds on the download file name, so whatever the
 * latter refuses has no archive name either. Comparisons come in two kinds: by version, left to
 * DebianCompare, and by name, byte for byte.
 */
#include "debian/package.h"

#include "debian/debian_compare.h"
#include "util/encoding.h"

namespace kest {

namespace {

// Paragraph keys by field, in the order of Package::Field; extra has none.
constexpr std::array<std::string_view, Package::kFieldCount> kFieldKeys = {
    "Package",
    "Version",
    "Installed Version",
    "Description",
    "Depends",
    "Reverse Depends",
    "Filename",
    "Size",
    "Installed-Size",
    "Recommends",
    "Pre-Depends",
    "Provides",
    "Suggests",
    "Conflicts",
    "Breaks",
    "MD5sum",
    "SHA256",
    "Section",
    "Source",
    "Status",
    "Description-md5",
    "",
};

// An absent name orders and matches like the empty text.
std::string_view name_view(const Package& p) {
  const OptString& n = p.name();
  return n ? std::string_view(*n) : std::string_view();
}

// Only the part after a component prefix: "universe/utils" and
// "non-free/utils" give "utils", "a/b/c" gives "b".
std::string_view strip_component(std::string_view val) {
  // Text without a slash is returned whole. The result is a view into the argument, so it must be
  // used or copied while that text lives.
  const std::size_t first = val.find('/');
  if (first == std::string_view::npos) return val;
  const std::string_view rest = val.substr(first + 1);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

const char* package_status_short_name(PackageStatusType status) {
  switch (status) {
    case PackageStatusType::AVAILABLE:
      return "available";
    case PackageStatusType::INSTALLED:
      return "installed";
    case PackageStatusType::UPGRADABLE:
      return "upgradable";
    case PackageStatusType::DOWNLOADED:
      return "downloaded";
    case PackageStatusType::NEWER:
      return "newer";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. Leaving out
  // a default label lets compilers warn when a new status has no case.
  return "";
}

// The match is exact and case-sensitive; any other text, the empty one included, counts as "no".
MultiArch multi_arch_of(std::string_view value) {
  if (value == "same") return MultiArch::same;
  if (value == "foreign") return MultiArch::foreign;
  if (value == "allowed") return MultiArch::allowed;
  return MultiArch::no;
}

std::uint8_t priority_rank_of(std::string_view value) {
  if (value == "required") return 1;
  if (value == "important") return 2;
  if (value == "standard") return 3;
  if (value == "optional") return 4;
  if (value == "extra") return 5;
  // Zero stands for any unlisted text. It is numerically below the 1 of "required", which matters
  // to code that compares ranks.
  return 0;
}

std::optional<std::string_view> Package::key_of(Field field) {
  const auto i = static_cast<std::size_t>(field);
  // The empty entry of the table means "no key", so extra gives nullopt just as an out-of-range
  // value does.
  if (i >= kFieldCount || kFieldKeys[i].empty()) return std::nullopt;
  return kFieldKeys[i];
}

// Called for every line of every package list read, so it does no
// allocation and at most one full comparison: the length and the first
// character pick the single candidate key.
std::optional<Package::Field> Package::field_of(std::string_view key) {
  auto is = [&key](std::string_view k, Field f) -> std::optional<Field> {
    if (key == k) return f;
    return std::nullopt;
  };
  if (key.empty()) return std::nullopt;
  // The cases must stay in step with kFieldKeys: a key added only to that table is not recognised
  // here. The match is case-sensitive, so "package" finds its length but fails the comparison.
  switch (key.size()) {
    case 4:
      return is("Size", Field::size);
    case 6:
      switch (key[0]) {
        case 'B':
          return is("Breaks", Field::breaks);
        case 'M':
          return is("MD5sum", Field::md5sum);
        case 'S':
          // Three keys share this length and first letter, so the second letter decides: "H" for
          // SHA256, "o" for Source, anything else is tried as Status.
          if (key[1] == 'H') return is("SHA256", Field::sha256);
          return key[1] == 'o' ? is("Source", Field::source) : is("Status", Field::status_string);
      }
      return std::nullopt;
    case 7:
      switch (key[0]) {
        case 'P':
          return is("Package", Field::name);
        case 'V':
          return is("Version", Field::version);
        case 'D':
          return is("Depends", Field::depends);
        case 'S':
          return is("Section", Field::section);
      }
      return std::nullopt;
    case 8:
      switch (key[0]) {
        case 'F':
          return is("Filename", Field::filename);
        case 'P':
          return is("Provides", Field::provides);
        case 'S':
          return is("Suggests", Field::suggests);
      }
      return std::nullopt;
    case 9:
      return is("Conflicts", Field::conflicts);
    case 10:
      return is("Recommends", Field::recommends);
    case 11:
      switch (key[0]) {
        case 'D':
          return is("Description", Field::description);
        case 'P':
          return is("Pre-Depends", Field::pre_depends);
      }
      return std::nullopt;
    case 14:
      return is("Installed-Size", Field::installed_size);
    // "Description-md5" and "Reverse Depends" are both 15 characters long.
    case 15:
      if (key[0] == 'D') return is("Description-md5", Field::description_md5);
      return is("Reverse Depends", Field::reverse_depends);
    case 17:
      return is("Installed Version", Field::installed_version);
  }
  return std::nullopt;
}

OptString Package::get_value(std::string_view key) const {
  const std::optional<Field> f = field_of(key);
  if (!f) return std::nullopt;
  return get(*f);
}

// Returns false and changes nothing for an unknown key. An empty value is still stored, as a
// present but empty string, which differs from an absent field.
bool Package::set_value(std::string_view key, std::string_view val) {
  const std::optional<Field> f = field_of(key);
  if (!f) return false;
  if (*f == Field::section) val = strip_component(val);
  // Assign into the existing string, reusing its buffer when it has one.
  OptString& target = slot(*f);
  if (target) {
    target->assign(val);
  } else {
    target.emplace(val);
  }
  return true;
}

const OptString Package::kAbsent;

// kSlot packs two arrays into one signed number: 0 and up index common_, while negative values
// index the rare block, -1 being its element 0 and -2 its element 1. Merely asking for a rare
// field allocates the whole block, even if nothing is then stored, so this is meant for writing.
OptString& Package::slot(Field f) {
  const int i = kSlot[static_cast<std::size_t>(f)];
  if (i >= 0) return common_[static_cast<std::size_t>(i)];
  if (!rare_) rare_ = std::make_unique<std::array<OptString, kRareCount>>();
  return (*rare_)[static_cast<std::size_t>(-i - 1)];
}

// Written out because rare_ is a unique_ptr and cannot be copied member by member; the block is
// duplicated, so the two packages share no text. A new data member has to be added to this list
// too, or copies will silently lose it.
Package::Package(const Package& other)
    : common_(other.common_),
      rare_(other.rare_ ? std::make_unique<std::array<OptString, kRareCount>>(*other.rare_) : nullptr),
      status_(other.status_),
      old_status_(other.old_status_),
      forced_(other.forced_),
      multi_arch_(other.multi_arch_),
      priority_rank_(other.priority_rank_),
      essential_(other.essential_),
      source_index_(other.source_index_),
      read_order_(other.read_order_) {}

Package& Package::operator=(const Package& other) {
  // Copies into a temporary and moves that in, so a failed allocation leaves this object as it
  // was. The line depends on the move assignment; without one it would call itself endlessly.
  if (this != &other) *this = Package(other);
  return *this;
}

OptString Package::download_file_name() const {
  const OptString& file = filename();
  if (!file) return std::nullopt;
  const std::string_view value(*file);
  // A backslash is a separator on Windows; a NUL byte would cut the name
  // short in every system call. Either could lead outside the directory.
  if (value.find('\\') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Keeps what follows the last slash: "pool/main/f/foo/foo_1.0_amd64.deb" gives
  // "foo_1.0_amd64.deb". A path ending in a slash leaves nothing and is refused below, as are the
  // two directory names.
  const std::size_t slash = value.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

namespace {

// "%" is always escaped along with the characters in `bad`, so an escape can be told from a
// percent sign that was in the text.
std::string apt_quote(std::string_view text, std::string_view bad) {
  return percent_encode(text, [bad](unsigned char byte) {
    return bad.find(static_cast<char>(byte)) != std::string_view::npos || byte == '%' || byte <= 0x20 || byte >= 0x7f;
  });
}

}  // namespace

OptString Package::apt_archive_name() const {
  const OptString file = download_file_name();
  if (!file || !name() || !version()) return std::nullopt;
  const std::string_view last(*file);
  const std::size_t dot = last.rfind('.');
  const std::size_t underscore = last.rfind('_');
  // An underscore after the last dot would make the length computed for the architecture wrap
  // around, since the positions are unsigned.
  if (dot == std::string_view::npos || underscore == std::string_view::npos || underscore > dot) return std::nullopt;
  // For "foo_1.0_amd64.deb" the architecture is "amd64" and the extension "deb". Name and version
  // come from the record's fields instead, so an epoch missing from the file name is still
  // included, with its ":" escaped.
  const std::string_view arch = last.substr(underscore + 1, dot - underscore - 1);
  const std::string_view extension = last.substr(dot + 1);
  std::string_view bare(*name());
  if (const std::size_t colon = bare.find(':'); colon != std::string_view::npos) bare = bare.substr(0, colon);
  if (arch.empty() || bare.empty()) return std::nullopt;
  return apt_quote(bare, "_:") + "_" + apt_quote(*version(), "_:") + "_" + apt_quote(arch, "_:.") + "." +
         std::string(extension);
}

int Package::compare_to(const Package& other) const {
  // Zero therefore does not prove equal versions. A package without a version compares equal to
  // both 1.0 and 2.0, so sorting by this alone is not consistent when some versions are absent.
  if (!version() || !other.version()) return 0;
  return DebianCompare::compare(*version(), *other.version());
}

// Gives false for equal names, as the standard sorting functions require. Both pointers must be
// non-null, since they are dereferenced unchecked.
bool Package::name_less(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b) {
  return compare_function(*a, *b) < 0;
}

int Package::compare_function(const Package& a, const Package& b) {
  // std::string_view compares bytes as unsigned char.
  const int c = name_view(a).compare(name_view(b));
  // compare() promises only the sign of its result, so it is reduced to -1, 0 or 1. A name that is
  // a prefix of another comes first: "foo" before "foo:i386".
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace kest

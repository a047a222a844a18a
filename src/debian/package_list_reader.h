// Turns a package list or a dpkg status file into Package records, one per
// paragraph that has a "Package" line, handed on in text order as each
// paragraph ends. Only the fields named in the reader's field set are
// stored. A paragraph without a "Package" line is not handed on; its fields
// stay in the record that the next paragraph fills. The "Multi-Arch" value
// is kept as the record's kind (Package::multi_arch), and "Priority" and
// "Essential" as its rank and flag, whatever the field set.
//
// Records of a foreign architecture are named "name:arch", as apt writes
// them, so that the package maps never hold two architectures under one
// name. The reader's naming rule says which ones:
//   - bare: no record (a list of the native architecture or of none);
//   - list: every record of a list of a foreign architecture, but those
//     that say "Architecture: all" (they appear in the lists of every
//     architecture and keep the bare name);
//   - record: each record whose own "Architecture" is neither the native
//     one nor "all" (the dpkg status file, which holds every architecture).
// The "Architecture" value itself is not kept: the name carries it.
//
// The text comes from a file, read in large blocks, or from memory (a
// decompressed list, a test). A reader holds no state between calls and may
// be used from several threads at once; the handler runs on the calling
// thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "debian/package.h"

namespace kest {

class PackageListReader {
 public:
  using FieldSet = std::bitset<Package::kFieldCount>;
  using RecordHandler = std::function<void(PackagePtr record)>;

  struct Naming {
    enum class Rule : std::uint8_t { bare, list, record };
    Rule rule = Rule::bare;
    // list: the list's architecture, the qualifier; record: the native
    // architecture, whose records keep bare names (empty: none is known,
    // and every record keeps its bare name).
    std::string architecture;
  };

  // Bare names.
  explicit PackageListReader(FieldSet stored_fields);
  PackageListReader(FieldSet stored_fields, Naming naming);

  // Reads a whole text held in memory.
  void read_text(std::string_view text, const RecordHandler& on_record) const;
  // The largest list read (Debian's largest is a few hundred MiB) and the
  // largest field line: a hostile list beyond them is refused, never held.
  static constexpr std::uint64_t kMaxListBytes = std::uint64_t{1} << 30;
  static constexpr std::size_t kMaxFieldBytes = std::size_t{1} << 20;

  // Reads a file. False, with a message in *error, when it cannot be opened,
  // a read fails, it is larger than kMaxListBytes (nothing is read) or a
  // line of it is longer than kMaxFieldBytes (nothing from that paragraph
  // on is read); the records of the paragraphs read completely before have
  // then been handed on.
  bool read_file(const std::string& path, const RecordHandler& on_record, std::string* error) const;

 private:
  FieldSet stored_fields_;
  Naming naming_;
};

}  // namespace kest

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
// The text comes from a file, read in large blocks (a large file in parts
// read side by side on helper threads), or from memory (a decompressed
// list, a test). A reader holds no state between calls and may be used
// from several threads at once; the handler runs on the calling thread, in
// text order.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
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
  //
  // `check`, when given, sees each record before the handler and may change
  // it; a record it refuses (false) is not handed on. It runs where the
  // record was read, which may be a helper thread: it must touch nothing
  // but the record and what is safe to share.
  using RecordCheck = std::function<bool(Package& record)>;
  bool read_file(const std::string& path, const RecordHandler& on_record, std::string* error,
                 const RecordCheck& check = {}) const;

  // A file of at least two parts is read in parts of about `part_bytes`
  // (cut at paragraph ends where it can), on `threads` helper threads
  // beside the calling one; 0 threads reads it in one go. The records, and
  // the handler's calls, are the same either way. By default parts of
  // 256 KiB on default_threads().
  void set_parallel(std::size_t part_bytes, unsigned threads);
  // One fewer than the processor's cores, at most 6; 0 on a single core.
  static unsigned default_threads();

 private:
  bool read_in_parts(std::FILE* file, const std::string& path, const RecordHandler& on_record,
                     const RecordHandler& checked, const RecordCheck& check, std::string* error) const;
  static bool refuse_overlong(const std::string& path, std::string* error);

  FieldSet stored_fields_;
  Naming naming_;
  std::size_t part_bytes_ = std::size_t{256} << 10;
  unsigned threads_ = default_threads();
};

}  // namespace kest

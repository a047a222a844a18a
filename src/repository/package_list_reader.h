// Turns a package list or a dpkg status file into Package records, one per
// paragraph that has a "Package" line, handed on in text order as each
// paragraph ends. Only the fields named in the reader's field set are
// stored. A paragraph without a "Package" line is not handed on; its fields
// stay in the record that the next paragraph fills.
//
// The text comes from a file, read in large blocks, or from memory (a
// decompressed list, a test). A reader holds no state between calls and may
// be used from several threads at once; the handler runs on the calling
// thread.
#pragma once

#include <bitset>
#include <functional>
#include <string>
#include <string_view>

#include "package/package.h"

namespace kest {

class PackageListReader {
 public:
  using FieldSet = std::bitset<Package::kFieldCount>;
  using RecordHandler = std::function<void(PackagePtr record)>;

  explicit PackageListReader(FieldSet stored_fields) : stored_fields_(stored_fields) {}

  // Reads a whole text held in memory.
  void read_text(std::string_view text, const RecordHandler& on_record) const;
  // Reads a file. False, with a message in *error, when it cannot be opened
  // or a read fails; the records of the paragraphs read completely before
  // a failing read have then been handed on.
  bool read_file(const std::string& path, const RecordHandler& on_record, std::string* error) const;

 private:
  FieldSet stored_fields_;
};

}  // namespace kest

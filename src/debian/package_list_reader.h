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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The one test of that bound: true when a list (or the part of it read
  // so far) of `bytes` is refused.
  static constexpr bool over_list_limit(std::uint64_t bytes) { return bytes > kMaxListBytes; }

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

  // The records of a file in batches: a batch is made and filled where its
  // records are read, which may be a helper thread (so it may do there
  // whatever needs only its records and what is safe to share), and is
  // then handed on once, on the calling thread, batch after batch in text
  // order. A batch may be dropped unhanded (its text is read again), and
  // is destroyed on any thread.
  class Batch {
   public:
    virtual ~Batch() = default;
    // The next record of the text.
    virtual void add(PackagePtr record) = 0;
    // On the calling thread: the batch's records go on.
    virtual void hand_on() = 0;
  };
  using BatchMaker = std::function<std::unique_ptr<Batch>()>;
  // As read_file above, the records going into batches that `make_batch`
  // makes (on any thread, so it must be safe to call from several).
  bool read_file(const std::string& path, const BatchMaker& make_batch, std::string* error) const;

  // Batches that keep the records `check` accepts (all without one; it runs
  // where the records are read) and hand them to `on_record`, as read_file
  // above does. The handler must outlive the reading.
  static BatchMaker batches_for(const RecordHandler& on_record, const RecordCheck& check = {});

  // One of several files read one after another (read_files).
  struct FileJob {
    std::string path;
    Naming naming;
    BatchMaker make_batch;
    // Called on the calling thread when the file's turn comes, before its
    // first batch is handed on (or its failure is known).
    std::function<void()> on_start;
    // What read_file would return and say.
    bool ok = false;
    std::string error;
  };
  // Reads each file as read_file does, in their order, with this reader's
  // field set and each job's naming: the records, and the batches' handing
  // on, are the same as reading them one by one. The helpers (set_parallel)
  // read on into the next file while the batches of one are handed on, so
  // that small files cost no waits of their own.
  void read_files(std::vector<FileJob>& jobs) const;

  // A file of at least two parts is read in parts of about `part_bytes`
  // (cut at paragraph ends where it can), on `threads` helper threads
  // beside the calling one; 0 threads reads it in one go. The records, and
  // the handler's calls, are the same either way. By default parts of
  // 256 KiB on default_threads().
  void set_parallel(std::size_t part_bytes, unsigned threads);
  // One fewer than the processor's cores, at most 6; 0 on a single core.
  static unsigned default_threads();

 private:
  void read_in_parts(std::vector<FileJob>& jobs) const;
  static bool refuse_overlong(const std::string& path, std::string* error);

  FieldSet stored_fields_;
  Naming naming_;
  std::size_t part_bytes_ = std::size_t{256} << 10;
  unsigned threads_ = default_threads();
};

}  // namespace kest

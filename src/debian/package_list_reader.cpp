#include "debian/package_list_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "debian/control_file.h"
#include "util/console.h"
#include "util/text.h"
#include "util/path.h"

namespace kest {
namespace {

// Large enough that a list of tens of megabytes takes few reads, small
// enough not to weigh on the memory of a scan.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kMaxDescriptionBytes = std::size_t{64} << 10;

using Batch = PackageListReader::Batch;

class RecordBuilder final : public ControlFieldSink {
 public:
  RecordBuilder(const PackageListReader::FieldSet& stored, const PackageListReader::Naming& naming, Batch* batch)
      : stored_(stored), naming_(naming), batch_(batch) {}

  // Where the next records go.
  void set_batch(Batch* batch) { batch_ = batch; }
  // Whether the paragraphs since the last record left anything for the
  // next one (a nameless paragraph's fields): a text read in parts must
  // then read the next part with this builder.
  bool carries() const { return carries_; }

  void field(std::string_view key, std::string_view value) override {
    close_description();
    const std::optional<Package::Field> f = Package::field_of(key);
    if (!f) {
      other_field(key, value);
      return;
    }
    if (!stored_[static_cast<std::size_t>(*f)]) return;
    carries_ = true;
    // Only "Section" needs the record's own rule; the rest is stored as read.
    if (*f == Package::Field::description) {
      // The long description's lines follow as continuation lines: the
      // text grows here and goes into the record once it is whole.
      description_.assign(value);
      description_open_ = true;
      return;
    }
    if (*f == Package::Field::section) {
      current_->set_value(key, value);
    } else {
      current_->set(*f, std::string(value));
    }
  }

  // The long description is kept below the short one, a line each, as the
  // list writes it (" ." an empty line); other fields' lines are ignored.
  void continuation(std::string_view line) override {
    if (!description_open_) return;
    // A description is kept up to 64 KiB: Debian's longest are a few; a
    // hostile list's endless one is cut there.
    if (description_.size() + line.size() > kMaxDescriptionBytes) {
      close_description();
      return;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    description_ += '\n';
    description_ += line;
  }

  void paragraph_end() override {
    close_description();
    // A record without a name keeps its fields for the next paragraph.
    if (!current_->name()) return;
    if (const std::string_view arch = qualifier(); !arch.empty()) {
      std::string name = *current_->name();
      name += ':';
      name += arch;
      current_->set_name(std::move(name));
    }
    has_architecture_ = false;
    carries_ = false;
    batch_->add(std::exchange(current_, std::make_shared<Package>()));
  }

 private:
  // Keys without a text field of their own. Compared only after field_of
  // failed, so the stored keys pay nothing for them.
  void other_field(std::string_view key, std::string_view value) {
    if (key == "Architecture") {
      architecture_.assign(value);
      has_architecture_ = true;
    } else if (key == "Multi-Arch") {
      current_->set_multi_arch(multi_arch_of(value));
    } else if (key == "Priority") {
      current_->set_priority_rank(priority_rank_of(value));
    } else if (key == "Essential") {
      current_->set_essential(value == "yes");
    } else {
      return;
    }
    carries_ = true;
  }

  // The architecture the current record's name is qualified with, or the
  // empty text for a bare name.
  std::string_view qualifier() const {
    using Rule = PackageListReader::Naming::Rule;
    switch (naming_.rule) {
      case Rule::bare:
        return {};
      case Rule::list:
        if (has_architecture_ && architecture_ == "all") return {};
        return naming_.architecture;
      case Rule::record:
        if (naming_.architecture.empty() || !has_architecture_ || architecture_.empty() || architecture_ == "all" ||
            architecture_ == naming_.architecture) {
          return {};
        }
        return architecture_;
    }
    return {};
  }

  const PackageListReader::FieldSet& stored_;
  const PackageListReader::Naming& naming_;
  Batch* batch_;
  PackagePtr current_ = std::make_shared<Package>();
  bool carries_ = false;
  // The current paragraph's "Architecture" value; like the record's
  // fields, it carries over a nameless paragraph.
  std::string architecture_;
  bool has_architecture_ = false;
  // Whether continuation lines now belong to the stored "Description",
  // and its text so far.
  bool description_open_ = false;
  std::string description_;
  // The description read so far goes into the record.
  void close_description() {
    if (!description_open_) return;
    description_open_ = false;
    current_->set(Package::Field::description, std::string(description_));
  }
};

// A list refused for its size: the scan goes on without it, so the reason
// is also written to the console.
// Why a list over the size bound is refused: before anything is read, or
// once the part read so far has passed it (a file growing meanwhile).
std::string too_large_message(const std::string& path, bool rest) {
  return format("The list '%s' is larger than 1 GiB; %s", path.c_str(),
                rest ? "the rest is not read" : "it is not read");
}

bool refuse(const std::string& message, std::string* error) {
  console::out("Error : " + message + "\n");
  if (error) *error = message;
  return false;
}

}  // namespace

namespace {

// Hands each record on as soon as it is read (a text read in one go).
class ForwardingBatch final : public Batch {
 public:
  explicit ForwardingBatch(const PackageListReader::RecordHandler& on_record) : on_record_(on_record) {}
  void add(PackagePtr record) override { on_record_(std::move(record)); }
  void hand_on() override {}

 private:
  const PackageListReader::RecordHandler& on_record_;
};

// Asks for a record's memory ahead of its use.
void prefetch(const Package& record) {
#if defined(__GNUC__)
  const char* const bytes = reinterpret_cast<const char*>(&record);
  for (std::size_t offset = 0; offset < sizeof(Package); offset += 64) __builtin_prefetch(bytes + offset);
  if (const OptString& name = record.name()) __builtin_prefetch(name->data());
#else
  (void)record;
#endif
}

// Keeps the records that pass the check, for the handler.
class CheckedBatch final : public Batch {
 public:
  CheckedBatch(const PackageListReader::RecordHandler& on_record, const PackageListReader::RecordCheck& check)
      : on_record_(on_record), check_(check) {}
  void add(PackagePtr record) override {
    if (!check_ || check_(*record)) records_.push_back(std::move(record));
  }
  void hand_on() override {
    // The records may have been built on another core: ask for the next
    // ones' memory early, since handing on mostly waits for it.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (i + kAhead < records_.size()) prefetch(*records_[i + kAhead]);
      on_record_(std::move(records_[i]));
    }
    records_.clear();
  }

 private:
  const PackageListReader::RecordHandler& on_record_;
  const PackageListReader::RecordCheck& check_;
  std::vector<PackagePtr> records_;
};

}  // namespace

PackageListReader::PackageListReader(FieldSet stored_fields) : stored_fields_(stored_fields) {}

PackageListReader::PackageListReader(FieldSet stored_fields, Naming naming)
    : stored_fields_(stored_fields), naming_(std::move(naming)) {}

void PackageListReader::read_text(std::string_view text, const RecordHandler& on_record) const {
  ForwardingBatch batch(on_record);
  RecordBuilder builder(stored_fields_, naming_, &batch);
  ControlParagraphReader::parse(text, builder);
}

namespace {

// One part of a list read side by side: its text ends at the end of a line
// (or of the file). A helper reads it as if it started a text; when the
// part before it leaves a paragraph open or fields carried over, the
// calling thread reads it again after that part, the way one reader would.
struct Part {
  std::size_t file = 0;  // of the files read one after another
  std::string text;
  bool last = false;
  // Filled by the helper.
  std::unique_ptr<Batch> batch;
  std::unique_ptr<RecordBuilder> builder;
  bool paragraph_open = false;
  bool overlong = false;
};

// Makes the calling thread's heap room for the records it is about to
// build, by taking and giving back 16 MiB in small blocks. glibc grows a
// thread's heap a page at a time, each step a call that stalls the page
// faults of every thread (the scanning thread's too); a heap grown once
// keeps that room when it is trimmed. Elsewhere this only costs the calls.
void reserve_heap() {
  constexpr std::size_t kBlock = std::size_t{64} << 10;  // below the size glibc maps on its own
  constexpr std::size_t kBlocks = 256;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(std::malloc(kBlock));
  for (void* block : blocks) std::free(block);
}

// Where a part read from `text` should end: after its last blank line
// (where a paragraph ends), else after its last line feed; 0 when it has
// none.
std::size_t part_end(std::string_view text) {
  std::size_t last_feed = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] != '\n') continue;
    if (last_feed == 0) last_feed = i;
    if (i >= 2 && text[i - 2] == '\n') return i;
    // A paragraph is a few kilobytes at most: no need to look further.
    if (last_feed - i > (std::size_t{64} << 10)) break;
  }
  return last_feed;
}

}  // namespace

void PackageListReader::set_parallel(std::size_t part_bytes, unsigned threads) {
  part_bytes_ = std::max<std::size_t>(part_bytes, 1);
  threads_ = threads;
}

unsigned PackageListReader::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, 6u);
}

PackageListReader::BatchMaker PackageListReader::batches_for(const RecordHandler& on_record, const RecordCheck& check) {
  // The check is kept in the maker (it may be a caller's temporary).
  return [&on_record, check]() -> std::unique_ptr<Batch> { return std::make_unique<CheckedBatch>(on_record, check); };
}

bool PackageListReader::read_file(const std::string& path, const RecordHandler& on_record, std::string* error,
                                  const RecordCheck& check) const {
  return read_file(path, batches_for(on_record, check), error);
}

bool PackageListReader::read_file(const std::string& path, const BatchMaker& make_batch, std::string* error) const {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    if (error) *error = format("Failed to open file '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::error_code size_ec;
  const std::uintmax_t size = std::filesystem::file_size(fs_path(path), size_ec);
  if (!size_ec && over_list_limit(size)) {
    return refuse(too_large_message(path, false), error);
  }
  // The stream's own buffer would only add a copy to reads this large.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (threads_ > 0 && (size_ec || size >= 2 * part_bytes_)) {
    file.reset();
    std::vector<FileJob> jobs{FileJob{.path = path, .naming = naming_, .make_batch = make_batch}};
    read_in_parts(jobs);
    if (error) *error = jobs[0].error;
    return jobs[0].ok;
  }

  const auto block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  RecordBuilder builder(stored_fields_, naming_, nullptr);
  ControlParagraphReader reader(builder, kMaxFieldBytes);
  std::uint64_t total = 0;
  // One batch per block read, handed on after it.
  std::unique_ptr<Batch> batch = make_batch();
  builder.set_batch(batch.get());
  while (true) {
    const std::size_t n = std::fread(block.get(), 1, kBlockSize, file.get());
    if (n > 0) reader.feed(std::string_view(block.get(), n));
    total += n;
    if (reader.overlong()) {
      batch->hand_on();
      return refuse_overlong(path, error);
    }
    // A file that grows while it is read is held to the same bound.
    if (over_list_limit(total)) {
      batch->hand_on();
      return refuse(too_large_message(path, true), error);
    }
    if (n < kBlockSize) break;
    batch->hand_on();
    batch = make_batch();
    builder.set_batch(batch.get());
  }
  if (std::ferror(file.get())) {
    // The paragraph the failure cut short is not handed on.
    batch->hand_on();
    if (error) *error = format("Failed to read file '%s'", path.c_str());
    return false;
  }
  reader.finish();
  batch->hand_on();
  return true;
}

bool PackageListReader::refuse_overlong(const std::string& path, std::string* error) {
  return refuse(format("A field of the list '%s' is larger than 1 MiB; the rest is not read", path.c_str()), error);
}

void PackageListReader::read_files(std::vector<FileJob>& jobs) const {
  if (threads_ == 0) {
    for (FileJob& job : jobs) {
      if (job.on_start) job.on_start();
      PackageListReader one(stored_fields_, job.naming);
      one.set_parallel(part_bytes_, 0);
      job.ok = one.read_file(job.path, job.make_batch, &job.error);
    }
    return;
  }
  read_in_parts(jobs);
}

namespace {

// What the helpers found of one file of a stream.
struct FileState {
  bool open_failed = false;  // with the reason in `message`
  bool too_large = false;
  bool read_failed = false;
  bool abandoned = false;  // a line beyond the limit: the rest is not read
  std::string message;
};

}  // namespace

// The helpers take turns reading the files, one after another, into parts,
// then read their part's records into a batch and leave it for the calling
// thread, which hands the batches on in text order: the files' reading and
// the records' building run beside the handing on, and the helpers read on
// into the next file while the last parts of one are handed on.
void PackageListReader::read_in_parts(std::vector<FileJob>& jobs) const {
  if (jobs.empty()) return;
  // Parts read and not handed on yet, at most: a few per helper, so that
  // the handler seldom waits, and the memory they hold stays small.
  const std::size_t in_flight = 2 * std::size_t{threads_} + 2;

  // The file being read and what is read of it, one helper at a time.
  std::mutex file_mutex;
  std::size_t reading = 0;  // the file being read (jobs.size(): none is left)
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  std::string carry;  // read after the last part's end
  std::uint64_t total = 0;
  // Per file, set by the helpers under `mutex` and read by the calling
  // thread once the file is read.
  std::vector<FileState> states(jobs.size());

  // The parts between the helpers and the calling thread.
  std::mutex mutex;
  std::condition_variable part_ready;
  std::condition_variable room;
  std::map<std::size_t, std::unique_ptr<Part>> ready;  // by place in the stream
  std::vector<std::string> spare;                      // texts handed on, kept for their room
  // Parts handed on, freed by the helpers: their memory mostly belongs to
  // the helpers' heaps, which the calling thread would wait for.
  std::vector<std::unique_ptr<Part>> used;
  std::size_t next_place = 0;         // the next part read gets this place
  std::size_t handed_on = 0;          // parts handed on so far
  std::size_t part_count = SIZE_MAX;  // known once the reading is done
  bool stopping = false;

  // Ends the reading of the current file; the next part comes from the
  // next one.
  auto next_file = [&] {
    file.reset();
    carry.clear();
    total = 0;
    ++reading;
  };
  // Opens the current file when it is not open yet; false when it cannot
  // be read at all (the reason is kept for the calling thread).
  auto open_file = [&]() -> bool {
    if (file) return true;
    const std::string& path = jobs[reading].path;
    file.reset(std::fopen(path.c_str(), "rb"));
    if (!file) {
      const std::string message = format("Failed to open file '%s': %s", path.c_str(), std::strerror(errno));
      std::lock_guard lock(mutex);
      states[reading].open_failed = true;
      states[reading].message = message;
      return false;
    }
    std::error_code size_ec;
    if (over_list_limit(std::filesystem::file_size(fs_path(path), size_ec)) && !size_ec) {
      file.reset();
      std::lock_guard lock(mutex);
      states[reading].too_large = true;
      states[reading].message = too_large_message(path, false);
      return false;
    }
    // The stream's own buffer would only add a copy to reads this large.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return true;
  };

  // Reads the next part (with file_mutex held); null when nothing is left.
  auto read_part = [&]() -> std::unique_ptr<Part> {
    while (reading < jobs.size()) {
      bool abandoned = false;
      {
        std::lock_guard lock(mutex);
        abandoned = states[reading].abandoned;
      }
      if (abandoned || !open_file()) {
        next_file();
        continue;
      }
      auto part = std::make_unique<Part>();
      part->file = reading;
      std::string& text = part->text;
      {
        std::lock_guard lock(mutex);
        if (!spare.empty()) {
          text = std::move(spare.back());
          spare.pop_back();
        }
      }
      text.assign(carry);
      carry.clear();
      while (true) {
        const std::size_t old_size = text.size();
        text.resize(old_size + part_bytes_);
        const std::size_t n = std::fread(text.data() + old_size, 1, part_bytes_, file.get());
        text.resize(old_size + n);
        total += n;
        if (over_list_limit(total)) {
          // A file that grows while it is read is held to the same bound:
          // this part is dropped, and the file ends here.
          {
            std::lock_guard lock(mutex);
            states[reading].too_large = true;
            states[reading].message = too_large_message(jobs[reading].path, true);
          }
          next_file();
          part.reset();
          break;
        }
        if (n < part_bytes_) {
          // The end of the file, or a failed read: what is left of the text
          // is the file's last part (a failure leaves its last paragraph
          // open).
          const bool failed = std::ferror(file.get()) != 0;
          if (failed) {
            std::lock_guard lock(mutex);
            states[reading].read_failed = true;
            states[reading].message = format("Failed to read file '%s'", jobs[reading].path.c_str());
          }
          part->last = !failed;
          next_file();
          return part;
        }
        if (const std::size_t end = part_end(text); end > 0) {
          carry.assign(text, end);
          text.resize(end);
          return part;
        }
        if (text.size() > kMaxFieldBytes) {
          // One line beyond the limit: the part's reader refuses it, and
          // the rest of the file is not read.
          next_file();
          return part;
        }
      }
    }
    return nullptr;
  };

  auto help = [&] {
    reserve_heap();
    while (true) {
      std::unique_ptr<Part> part;
      std::size_t place = 0;
      {
        std::lock_guard file_lock(file_mutex);
        if (reading >= jobs.size()) break;
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] { return stopping || next_place - handed_on < in_flight; });
          if (stopping) return;
        }
        part = read_part();
        std::lock_guard lock(mutex);
        if (part) place = next_place++;
        if (reading >= jobs.size()) part_count = next_place;
      }
      if (part) {
        part->batch = jobs[part->file].make_batch();
        part->builder = std::make_unique<RecordBuilder>(stored_fields_, jobs[part->file].naming, part->batch.get());
        ControlParagraphReader reader(*part->builder, kMaxFieldBytes);
        reader.feed(part->text);
        if (part->last) reader.finish();
        part->paragraph_open = reader.paragraph_open();
        part->overlong = reader.overlong();
      }
      std::vector<std::unique_ptr<Part>> done;
      {
        std::lock_guard lock(mutex);
        if (part) ready.emplace(place, std::move(part));
        done.swap(used);
      }
      part_ready.notify_all();
    }
    // The reading is done: free what is handed on, until the end.
    while (true) {
      std::vector<std::unique_ptr<Part>> done;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stopping || !used.empty(); });
        if (used.empty()) return;
        done.swap(used);
      }
    }
  };

  {
    std::vector<std::jthread> helpers;
    // Ends the helpers, whatever way the handing on ends.
    struct Stop {
      std::mutex& mutex;
      bool& stopping;
      std::condition_variable& room;
      ~Stop() {
        {
          std::lock_guard lock(mutex);
          stopping = true;
        }
        room.notify_all();
      }
    };
    for (unsigned i = 0; i < threads_; ++i) helpers.emplace_back(help);
    const Stop stop{mutex, stopping, room};

    // The file whose batches are handed on, and whether a line beyond the
    // limit ended it.
    std::size_t current = 0;
    bool started = false;
    bool overlong = false;
    // Hands on the results of the files before `file` (all of them at
    // SIZE_MAX): they are read completely.
    auto finish_files_before = [&](std::size_t file_index) {
      while (current < jobs.size() && current < file_index) {
        FileJob& job = jobs[current];
        if (!started && job.on_start) job.on_start();
        FileState state;
        {
          std::lock_guard lock(mutex);
          state = states[current];
        }
        job.ok = false;
        if (overlong) {
          refuse_overlong(job.path, &job.error);
        } else if (state.too_large) {
          refuse(state.message, &job.error);
        } else if (state.open_failed || state.read_failed) {
          // The paragraph a failed read cut short is not handed on.
          job.error = state.message;
        } else {
          job.ok = true;
        }
        ++current;
        started = false;
        overlong = false;
      }
    };

    std::unique_ptr<RecordBuilder> carried;  // from the part before, when it left something
    bool paragraph_open = false;
    for (std::size_t place = 0;; ++place) {
      std::unique_ptr<Part> part;
      {
        std::unique_lock lock(mutex);
        part_ready.wait(lock, [&] { return ready.contains(place) || place >= part_count; });
        const auto found = ready.find(place);
        if (found == ready.end()) break;
        part = std::move(found->second);
        ready.erase(found);
      }
      if (part->file != current) {
        // A new file starts afresh.
        finish_files_before(part->file);
        carried.reset();
        paragraph_open = false;
      }
      if (!started) {
        started = true;
        if (jobs[current].on_start) jobs[current].on_start();
      }
      if (!overlong) {
        if (carried || paragraph_open) {
          // The part's own reading started afresh in the middle of a
          // paragraph: read it again, going on from the part before.
          part->batch = jobs[current].make_batch();
          if (!carried) carried = std::make_unique<RecordBuilder>(stored_fields_, jobs[current].naming, nullptr);
          carried->set_batch(part->batch.get());
          ControlParagraphReader reader(*carried, kMaxFieldBytes, paragraph_open);
          reader.feed(part->text);
          if (part->last) reader.finish();
          part->builder = std::move(carried);
          part->paragraph_open = reader.paragraph_open();
          part->overlong = reader.overlong();
        }
        part->batch->hand_on();
        if (part->overlong) {
          // Nothing more of this file is handed on, or read.
          overlong = true;
          std::lock_guard lock(mutex);
          states[current].abandoned = true;
        }
        paragraph_open = part->paragraph_open;
        if (part->builder && part->builder->carries()) carried = std::move(part->builder);
      }
      {
        std::lock_guard lock(mutex);
        handed_on = place + 1;
        if (spare.size() < in_flight) spare.push_back(std::move(part->text));
        used.push_back(std::move(part));
      }
      room.notify_all();
    }
    finish_files_before(SIZE_MAX);
  }  // the helpers are stopped and joined here
}

}  // namespace kest

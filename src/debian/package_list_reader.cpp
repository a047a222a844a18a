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

namespace kest {
namespace {

// Large enough that a list of tens of megabytes takes few reads, small
// enough not to weigh on the memory of a scan.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kMaxDescriptionBytes = std::size_t{64} << 10;

class RecordBuilder final : public ControlFieldSink {
 public:
  using Handler = std::function<void(PackagePtr)>;

  RecordBuilder(const PackageListReader::FieldSet& stored, const PackageListReader::Naming& naming, Handler on_record)
      : stored_(stored), naming_(naming), on_record_(std::move(on_record)) {}

  void set_handler(Handler on_record) { on_record_ = std::move(on_record); }
  // Whether the paragraphs since the last record left anything for the
  // next one (a nameless paragraph's fields): a text read in parts must
  // then read the next part with this builder.
  bool carries() const { return carries_; }

  void field(std::string_view key, std::string_view value) override {
    description_open_ = false;
    const std::optional<Package::Field> f = Package::field_of(key);
    if (!f) {
      other_field(key, value);
      return;
    }
    if (!stored_[static_cast<std::size_t>(*f)]) return;
    carries_ = true;
    // Only "Section" needs the record's own rule; the rest is stored as read.
    if (*f == Package::Field::description) {
      // The long description's lines follow as continuation lines.
      current_->set(*f, std::string(value));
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
    // hostile list's endless one is cut there, never copied over and over.
    if (current_->description().value_or("").size() + line.size() > kMaxDescriptionBytes) {
      description_open_ = false;
      return;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    std::string text = current_->description().value_or("");
    text += '\n';
    text += line;
    current_->set(Package::Field::description, std::move(text));
  }

  void paragraph_end() override {
    description_open_ = false;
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
    on_record_(std::exchange(current_, std::make_shared<Package>()));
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
  Handler on_record_;
  PackagePtr current_ = std::make_shared<Package>();
  bool carries_ = false;
  // The current paragraph's "Architecture" value; like the record's
  // fields, it carries over a nameless paragraph.
  std::string architecture_;
  bool has_architecture_ = false;
  // Whether continuation lines now belong to the stored "Description".
  bool description_open_ = false;
};

// A list refused for its size: the scan goes on without it, so the reason
// is also written to the console.
bool refuse(const std::string& message, std::string* error) {
  console::out("Error : " + message + "\n");
  if (error) *error = message;
  return false;
}

}  // namespace

PackageListReader::PackageListReader(FieldSet stored_fields) : stored_fields_(stored_fields) {}

PackageListReader::PackageListReader(FieldSet stored_fields, Naming naming)
    : stored_fields_(stored_fields), naming_(std::move(naming)) {}

void PackageListReader::read_text(std::string_view text, const RecordHandler& on_record) const {
  RecordBuilder builder(stored_fields_, naming_, on_record);
  ControlParagraphReader::parse(text, builder);
}

namespace {

// One part of a list read side by side: its text ends at the end of a line
// (or of the file). A helper reads it as if it started a text; when the
// part before it leaves a paragraph open or fields carried over, the
// calling thread reads it again after that part, the way one reader would.
struct Part {
  std::string text;
  bool last = false;
  // Filled by the helper.
  std::vector<PackagePtr> records;
  std::unique_ptr<RecordBuilder> builder;
  bool paragraph_open = false;
  bool overlong = false;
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

bool PackageListReader::read_file(const std::string& path, const RecordHandler& on_record, std::string* error,
                                  const RecordCheck& check) const {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    if (error) *error = format("Failed to open file '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::error_code size_ec;
  const std::uintmax_t size = std::filesystem::file_size(path, size_ec);
  if (!size_ec && size > kMaxListBytes) {
    return refuse(format("The list '%s' is larger than 1 GiB; it is not read", path.c_str()), error);
  }
  // The stream's own buffer would only add a copy to reads this large.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  // The handler of the records that pass the check.
  const RecordHandler checked = [&on_record, &check](PackagePtr record) {
    if (!check || check(*record)) on_record(std::move(record));
  };
  if (threads_ > 0 && (size_ec || size >= 2 * part_bytes_)) {
    return read_in_parts(file.get(), path, on_record, checked, check, error);
  }

  const auto block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  RecordBuilder builder(stored_fields_, naming_, checked);
  ControlParagraphReader reader(builder, kMaxFieldBytes);
  std::uint64_t total = 0;
  while (true) {
    const std::size_t n = std::fread(block.get(), 1, kBlockSize, file.get());
    if (n > 0) reader.feed(std::string_view(block.get(), n));
    total += n;
    if (reader.overlong()) return refuse_overlong(path, error);
    // A file that grows while it is read is held to the same bound.
    if (total > kMaxListBytes) {
      return refuse(format("The list '%s' is larger than 1 GiB; the rest is not read", path.c_str()), error);
    }
    if (n < kBlockSize) break;
  }
  if (std::ferror(file.get())) {
    // The paragraph the failure cut short is not handed on.
    if (error) *error = format("Failed to read file '%s'", path.c_str());
    return false;
  }
  reader.finish();
  return true;
}

bool PackageListReader::refuse_overlong(const std::string& path, std::string* error) {
  return refuse(format("A field of the list '%s' is larger than 1 MiB; the rest is not read", path.c_str()), error);
}

// The helpers take turns reading the file into parts, then read their
// part's records (checked) and leave them for the calling thread, which
// hands them on in text order: the file's reading and the records'
// building run beside the handler. `on_record` takes the helpers' records
// (checked already); a part read again goes to `checked`.
bool PackageListReader::read_in_parts(std::FILE* file, const std::string& path, const RecordHandler& on_record,
                                      const RecordHandler& checked, const RecordCheck& check,
                                      std::string* error) const {
  // Parts read and not handed on yet, at most: a few per helper, so that
  // the handler seldom waits, and the memory they hold stays small.
  const std::size_t in_flight = 2 * std::size_t{threads_} + 2;

  // The file and what is read of it, one helper at a time.
  std::mutex file_mutex;
  std::string carry;  // read after the last part's end
  std::uint64_t total = 0;
  bool reading_done = false;
  bool failed = false;
  bool too_large = false;

  // The parts between the helpers and the calling thread.
  std::mutex mutex;
  std::condition_variable part_ready;
  std::condition_variable room;
  std::map<std::size_t, std::unique_ptr<Part>> ready;  // by place in the text
  std::vector<std::string> spare;                      // texts handed on, kept for their room
  std::size_t next_place = 0;                          // the next part read gets this place
  std::size_t handed_on = 0;                           // parts handed on so far
  std::size_t part_count = SIZE_MAX;                   // known once the reading is done
  bool stopping = false;

  // Reads the next part (with file_mutex held); null when nothing is left.
  auto read_part = [&]() -> std::unique_ptr<Part> {
    auto part = std::make_unique<Part>();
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
      const std::size_t n = std::fread(text.data() + old_size, 1, part_bytes_, file);
      text.resize(old_size + n);
      total += n;
      if (total > kMaxListBytes) {
        too_large = true;
        reading_done = true;
        return nullptr;
      }
      if (n < part_bytes_) {
        // The end of the file, or a failed read: what is left of the text
        // is the last part (a failure leaves its last paragraph open).
        reading_done = true;
        failed = std::ferror(file) != 0;
        part->last = !failed;
        return part;
      }
      if (const std::size_t end = part_end(text); end > 0) {
        carry.assign(text, end);
        text.resize(end);
        return part;
      }
      if (text.size() > kMaxFieldBytes) {
        // One line beyond the limit: the part's reader refuses it.
        reading_done = true;
        return part;
      }
    }
  };

  auto help = [&] {
    reserve_heap();
    while (true) {
      std::unique_ptr<Part> part;
      std::size_t place = 0;
      {
        std::lock_guard file_lock(file_mutex);
        if (reading_done) return;
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] { return stopping || next_place - handed_on < in_flight; });
          if (stopping) return;
        }
        part = read_part();
        std::lock_guard lock(mutex);
        if (part) place = next_place++;
        if (reading_done) part_count = next_place;
      }
      if (part) {
        std::vector<PackagePtr>& records = part->records;
        part->builder = std::make_unique<RecordBuilder>(stored_fields_, naming_, [&records, &check](PackagePtr record) {
          if (!check || check(*record)) records.push_back(std::move(record));
        });
        ControlParagraphReader reader(*part->builder, kMaxFieldBytes);
        reader.feed(part->text);
        if (part->last) reader.finish();
        part->paragraph_open = reader.paragraph_open();
        part->overlong = reader.overlong();
      }
      {
        std::lock_guard lock(mutex);
        if (part) ready.emplace(place, std::move(part));
      }
      part_ready.notify_all();
    }
  };

  bool overlong = false;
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
      if (carried || paragraph_open) {
        // The part's own reading started afresh in the middle of a
        // paragraph: read it again, going on from the part before.
        part->records.clear();
        if (!carried) carried = std::make_unique<RecordBuilder>(stored_fields_, naming_, checked);
        carried->set_handler(checked);
        ControlParagraphReader reader(*carried, kMaxFieldBytes, paragraph_open);
        reader.feed(part->text);
        if (part->last) reader.finish();
        part->builder = std::move(carried);
        part->paragraph_open = reader.paragraph_open();
        part->overlong = reader.overlong();
      } else {
        // The records were built on other cores: ask for the next ones'
        // memory early, since handing on mostly waits for it.
        std::vector<PackagePtr>& records = part->records;
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (i + kAhead < records.size()) prefetch(*records[i + kAhead]);
          on_record(std::move(records[i]));
        }
      }
      if (part->overlong) {
        overlong = true;
        break;
      }
      paragraph_open = part->paragraph_open;
      if (part->builder && part->builder->carries()) carried = std::move(part->builder);
      {
        std::lock_guard lock(mutex);
        handed_on = place + 1;
        if (spare.size() < in_flight) spare.push_back(std::move(part->text));
      }
      room.notify_all();
    }
  }  // the helpers are stopped and joined here
  if (overlong) return refuse_overlong(path, error);
  if (too_large) return refuse(format("The list '%s' is larger than 1 GiB; the rest is not read", path.c_str()), error);
  if (failed) {
    // The paragraph the failure cut short is not handed on.
    if (error) *error = format("Failed to read file '%s'", path.c_str());
    return false;
  }
  return true;
}

}  // namespace kest

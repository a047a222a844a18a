#include "debian/package_list_reader.h"

#include <cerrno>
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

class RecordBuilder final : public ControlFieldSink {
 public:
  RecordBuilder(const PackageListReader::FieldSet& stored, const PackageListReader::Naming& naming,
                const PackageListReader::RecordHandler& on_record)
      : stored_(stored), naming_(naming), on_record_(on_record) {}

  void field(std::string_view key, std::string_view value) override {
    const std::optional<Package::Field> f = Package::field_of(key);
    if (!f) {
      other_field(key, value);
      return;
    }
    if (!stored_[static_cast<std::size_t>(*f)]) return;
    // Only "Section" needs the record's own rule; the rest is stored as read.
    if (*f == Package::Field::section) {
      current_->set_value(key, value);
    } else {
      current_->set(*f, std::string(value));
    }
  }

  void paragraph_end() override {
    // A record without a name keeps its fields for the next paragraph.
    if (!current_->name()) return;
    if (const std::string_view arch = qualifier(); !arch.empty()) {
      std::string name = *current_->name();
      name += ':';
      name += arch;
      current_->set_name(std::move(name));
    }
    has_architecture_ = false;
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
    }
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
  const PackageListReader::RecordHandler& on_record_;
  PackagePtr current_ = std::make_shared<Package>();
  // The current paragraph's "Architecture" value; like the record's
  // fields, it carries over a nameless paragraph.
  std::string architecture_;
  bool has_architecture_ = false;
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

bool PackageListReader::read_file(const std::string& path, const RecordHandler& on_record, std::string* error) const {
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
  const auto block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  RecordBuilder builder(stored_fields_, naming_, on_record);
  ControlParagraphReader reader(builder, kMaxFieldBytes);
  std::uint64_t total = 0;
  while (true) {
    const std::size_t n = std::fread(block.get(), 1, kBlockSize, file.get());
    if (n > 0) reader.feed(std::string_view(block.get(), n));
    total += n;
    if (reader.overlong()) {
      return refuse(format("A field of the list '%s' is larger than 1 MiB; the rest is not read", path.c_str()),
                    error);
    }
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

}  // namespace kest

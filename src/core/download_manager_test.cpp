// The download queue with the real axel and aria2c against a local HTTP
// server, plus the choice of back end and the building of the queue.
#include "core/download_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "os/base_manager.h"
#include "os/test_support.h"
#include "os/which.h"
#include "os/md5sum.h"
#include "os/aria2c_downloader.h"
#include "os/axel_downloader.h"
#include "os/process_manager.h"
#include "os/test_http_server.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::write_file;
using Type = DownloadStatusType;

// Bytes that differ from file to file.
std::string content_of(std::size_t size, unsigned seed) {
  // The same size and seed yield the same bytes on each run, so tests can compare a download with
  // a string they built themselves. Unsigned arithmetic wraps around, so overflow in the steps
  // below is well defined.
  std::string s(size, '\0');
  // Multiplying first spreads the seed over the whole word, so neighbouring seeds such as 10 and
  // 11 start far apart and their files differ from the beginning.
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the lowest
    // eight come round again after 256 steps, which would make the content periodic.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// One "item-status-changed" with what the per-item handler reads.
struct Event {
  // The values below are copied while the event is being raised. The downloader object goes on
  // changing afterwards, so keeping a pointer to it would show its last state and not the state at
  // this event.
  int index;
  Type type;
  int progress;
  OptString size;
  OptString error_message;
};

// Collects the status events of one manager so that a test can look at them during or after the
// run. The connected handler holds this object's address, so the recorder must stay where it is
// and outlive any event the manager may still raise.
class Recorder {
 public:
  explicit Recorder(DownloadManager& mgr) {
    // The handler runs on the thread of whichever item raised the event, not on the test's own
    // thread, hence the lock on the next line.
    mgr.item_status_changed.connect([this](int index, Type type, const std::shared_ptr<Downloader>& d) {
      std::lock_guard lock(mutex_);
      events_.push_back({index, type, d->progress(), d->size(), d->error_message()});
    });
  }
  // Returns a copy taken under the lock, so a caller can walk it while further events come in. The
  // other readers build on this one and take no lock themselves.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Keeps the order in which the item's events arrived, which lets a caller compare them one after
  // another.
  std::vector<Event> of(int index) const {
    std::vector<Event> out;
    for (const Event& e : events())
      if (e.index == index) out.push_back(e);
    return out;
  }
  // The FINISHED and FAILED events of one item.
  std::vector<Event> outcome(int index) const {
    // A correct item has exactly one entry here. A first try's failure that leaked out before a
    // successful second try would show up as two entries, FAILED and then FINISHED.
    std::vector<Event> out;
    for (const Event& e : of(index))
      if (e.type == Type::FINISHED || e.type == Type::FAILED) out.push_back(e);
    return out;
  }
  // Works on a fresh snapshot at each call, so it can be polled from another thread while the
  // queue is still running.
  bool saw(int index, Type type) const {
    for (const Event& e : of(index))
      if (e.type == type) return true;
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Compares file contents without printing megabytes on a mismatch.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  // The usual equality macro would print both strings when they differ. This one reports the two
  // sizes, which already tells a short file from a file of the right length with wrong bytes.
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                     << " bytes of other content";
}

// Demands one outcome and that it is FINISHED. An item that finished twice, or that also reported
// a failure, does not pass.
bool finished_alone(const Recorder& rec, int index) {
  auto outcome = rec.outcome(index);
  return outcome.size() == 1 && outcome[0].type == Type::FINISHED;
}

class DownloadManagerTest : public testing::Test {
 protected:
  // The members are initialised before this body runs, so the base manager already points into the
  // temporary directory. Directories and configuration files must exist before `set` can change a
  // setting, and the download directory is created here for the tests that write into it
  // beforehand.
  DownloadManagerTest() {
    base_->create_directories();
    base_->create_configuration_files();
    base_->initialize_base();
    fs::create_directories(downloads_);
  }

  // Changes the configuration object that the base manager hands out. The tests call it before
  // they build the manager that should see the value.
  void set(const std::string& key, const std::string& value) {
    base_->get_main_configuration_file()->set_value(key, value);
  }

  // The package name is the same for each package, so items are told apart by their file name or
  // index. Passing no value makes a package record without a "Filename" field.
  static PackagePtr package(OptString filename) {
    auto pkg = std::make_shared<Package>();
    pkg->set_name("pkg");
    pkg->set_filename(std::move(filename));
    return pkg;
  }
  // Registers the content on the test server and returns a package pointing at it. A rate other
  // than 0 slows the transfer down, which tests use to catch a download half way.
  PackagePtr served_package(const std::string& path, const std::string& content, std::size_t rate = 0) {
    server_.add_file(path, content, rate);
    return package(server_.url(path));
  }
  // A missing file reads as an empty string. Comparing with non-empty content therefore also
  // proves that the file exists, while an expected empty string would prove nothing.
  std::string downloaded(const std::string& name) const { return read_file(downloads_ + "/" + name).value_or(""); }

  // Looks through the requests since the fixture was built, so in a test that loops over cases it
  // also sees what earlier passes asked for.
  bool server_saw(const std::string& path) const {
    for (const auto& r : server_.requests())
      if (r.path == path) return true;
    return false;
  }

  // Must be declared first: the base manager and the download path below are built from it, and
  // members are destroyed in reverse order, so the server and the base manager go before the
  // directory does.
  TempDir dir_;
  std::shared_ptr<BaseManager> base_ = std::make_shared<BaseManager>(dir_ / "data", dir_ / "projects");
  const std::string downloads_ = dir_ / "downloads";
  TestHttpServer server_;
};

TEST_F(DownloadManagerTest, ConfigurationChoosesTheBackEndAndItsParameters) {
  // The expected program paths come from the same kind of look-up under the same base manager, so
  // the test does not depend on where the programs are installed.
  const OptString axel = Which::which("axel", *base_);
  const OptString aria2c = Which::which("aria2c", *base_);
  ASSERT_TRUE(axel && aria2c) << "axel and aria2c must be installed";
  struct Case {
    std::string downloader;
    std::string axel_parameters;
    std::string aria2c_parameters;
    bool is_aria2c;
    OptString path;
    // The parameters are cut at single blanks and empty words are kept: "-n  5" with two blanks
    // becomes three words, "-n", "" and "5".
    std::vector<std::string> arguments;
  } cases[] = {
      {"axel", "-n 5", "", false, axel, {"-n", "5"}},
      {"axel", "-n  5", "", false, axel, {"-n", "", "5"}},
      {"axel", "", "", false, axel, {}},
      {"aria2c", "-n 5", "", true, aria2c, {}},
      {"aria2c", "-n 5", "--max-tries=1 -x 2", true, aria2c, {"--max-tries=1", "-x", "2"}},
      // Anything else: axel from the search path, none of the parameters.
      {"wget", "-n 5", "-x 2", false, "axel", {}},
      {"", "-n 5", "", false, "axel", {}},
  };
  for (const auto& c : cases) {
    set("default-downloader", c.downloader);
    set("axel-downloader-parameters", c.axel_parameters);
    set("aria2c-downloader-parameters", c.aria2c_parameters);
    // An empty queue is enough, since the back end is asked for directly and nothing is started.
    auto mgr = DownloadManager::from_packages({}, downloads_, base_);
    auto data = mgr->create_init_downloader_data();
    auto downloader = mgr->create_init_downloader(data);
    // Both the data item and the downloader made from it are checked, because a data item of one
    // back end with a downloader of the other would not fit together.
    EXPECT_EQ(dynamic_cast<Aria2cData*>(data.get()) != nullptr, c.is_aria2c) << c.downloader;
    EXPECT_EQ(dynamic_cast<Aria2cDownloader*>(downloader.get()) != nullptr, c.is_aria2c) << c.downloader;
    EXPECT_EQ(data->downloader_path(), c.path) << c.downloader;
    EXPECT_EQ(data->arguments(), c.arguments) << c.downloader;
  }
  // https addresses go to aria2c, whichever back end is chosen.
  set("default-downloader", "axel");
  auto mgr = DownloadManager::from_packages({}, downloads_, base_);
  for (const auto& [link, is_aria2c] : std::vector<std::pair<std::string, bool>>{
           {"https://h/pool/a.deb", true}, {"http://h/pool/a.deb", false}, {"ftp://h/a.deb", false}}) {
    // The address decides here although axel is configured: the https one must give an aria2c
    // downloader, while http and ftp stay with axel. The https case relies on aria2c being
    // installed, which was asserted at the top.
    auto data = mgr->create_init_downloader_data(link);
    EXPECT_EQ(dynamic_cast<Aria2cDownloader*>(mgr->create_init_downloader(data).get()) != nullptr, is_aria2c) << link;
  }
}

TEST_F(DownloadManagerTest, QueueItemsComeFromPackagesAndSources) {
  auto good = package("http://h/pool/main/h/hello/hello_1.0_amd64.deb");
  // The last part of this address is "..", which cannot serve as a file name. The package must
  // still get an item, so that item indices keep matching the package list.
  auto bad = package("http://h/pool/main/h/hello/..");
  auto mgr = DownloadManager::from_packages({good, bad}, downloads_, base_);
  ASSERT_EQ(mgr->data_list().size(), 2u);
  EXPECT_EQ(mgr->get_packages().size(), 2u);
  EXPECT_TRUE(mgr->get_sources().empty());
  const auto& item = *mgr->data_list()[0];
  EXPECT_EQ(item.filename(), "hello_1.0_amd64.deb");
  EXPECT_EQ(item.link(), "http://h/pool/main/h/hello/hello_1.0_amd64.deb");
  EXPECT_EQ(item.download_path(), downloads_);
  // Package items do not replace what is there, so a partial file can be resumed. The list item
  // further down expects the opposite.
  EXPECT_FALSE(item.replace());
  // Without a safe name the address stands in, to be refused when its turn comes.
  EXPECT_EQ(mgr->data_list()[1]->filename(), "http://h/pool/main/h/hello/..");

  auto source = std::make_shared<Source>("deb http://h/debian bookworm main",
                                         "http://h/debian/dists/bookworm/main/binary-amd64/Packages.gz",
                                         "http://h/debian/", "bookworm", "main", "");
  auto status = Source::only_filename("status");
  auto from_sources = DownloadManager::from_sources({source, status}, downloads_, base_);
  // The status entry has no link and so gets no item, yet it stays in the source list: one item,
  // two sources. Item indices are therefore not source indices once such an entry stands before
  // another source.
  ASSERT_EQ(from_sources->data_list().size(), 1u);
  EXPECT_EQ(from_sources->get_sources().size(), 2u);
  const auto& list = *from_sources->data_list()[0];
  EXPECT_EQ(list.filename(), source->filename() + ".gz");
  EXPECT_EQ(list.link(), source->link());
  EXPECT_TRUE(list.replace());
  EXPECT_EQ(from_sources->fetched_file(0), std::nullopt);
  // Index 1 lies past the one-item queue. The call must answer with no value for it, just as it
  // does for an item that has not run.
  EXPECT_EQ(from_sources->fetched_file(1), std::nullopt);
}

TEST_F(DownloadManagerTest, EmptyQueueReturnsAtOnceWithoutEvents) {
  // Two ways to an empty queue: no packages at all, and a source list whose one entry has no link.
  for (auto mgr : {DownloadManager::from_packages({}, downloads_, base_),
                   DownloadManager::from_sources({Source::only_filename("status")}, downloads_, base_)}) {
    Recorder rec(*mgr);
    mgr->start();
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(mgr->downloader(), nullptr);
  }
}

TEST_F(DownloadManagerTest, UnknownDownloaderRunsAxelWithoutParameters) {
  set("default-downloader", "wget");
  // The content is not empty, so the comparison at the end fails if no file arrived.
  const std::string content = content_of(200000, 7);
  auto mgr = DownloadManager::from_packages({served_package("/pool/u.deb", content)}, downloads_, base_);
  Recorder rec(*mgr);
  mgr->start();
  // Read after the run, when the item's arguments hold the complete command line, with the program
  // first and the address last.
  auto data = mgr->data_list()[0];
  // The program writes into the private directory; the file then moves into place.
  EXPECT_EQ(data->arguments(),
            (std::vector<std::string>{"axel", "-o", downloads_ + "/" + partial_directory_name("u.deb") + "/u.deb",
                                      server_.url("/pool/u.deb")}));
  EXPECT_TRUE(finished_alone(rec, 0));
  EXPECT_TRUE(same_bytes(downloaded("u.deb"), content));
}

TEST_F(DownloadManagerTest, StopAtAnyMomentOfTheQueue) {
  set("parallel-downloads", "1");  // the one-by-one queue
  set("default-downloader", "axel");
  // A stand-in "axel" on the search path: it finishes at once, except for
  // an address holding "slow", which it fetches until it is killed. Each
  // stop is made from one of the queue's own events, so it lands at that
  // exact moment however busy the machine is.
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  write_file(bin + "/axel",
             "#!/bin/sh\nprintf 'Starting download\\n'\n"
             "case \"$*\" in *slow*) while :; do sleep 1; done;; esac\n"
             "printf 'Downloaded 1 byte(s)\\n'\n");
  // Without the execute permission the script could not be run as a program.
  fs::permissions(bin + "/axel", fs::perms::owner_all);
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");

  enum class When { kBeforeStart, kItemStarting, kItemRunning, kItemFinished, kAfterStart };
  // What each of the three items reports in the end: F finished, S failed
  // with "Stopped", - nothing at all.
  struct Case {
    const char* what;
    // Names the moment at which `stop` is called. The two handlers connected below compare it with
    // what they are told and do nothing in the cases meant for another moment.
    When when;
    int item;  // the item whose event triggers the stop
    bool slow_first;
    // One character per item, read by index in the check below. In "FS-" item 0 had finished when
    // the stop came, item 1 is the first that had not started and takes the "Stopped" failure, and
    // item 2 stays silent.
    const char* outcome;
  } cases[] = {
      {"before the queue starts", When::kBeforeStart, 0, false, "S--"},
      {"while the first item is set up", When::kItemStarting, 0, false, "S--"},
      {"while the first item's program runs", When::kItemRunning, 0, true, "S--"},
      {"after the first item finished", When::kItemFinished, 0, false, "FS-"},
      {"while the second item is set up", When::kItemStarting, 1, false, "FS-"},
      {"after the last item finished", When::kItemFinished, 2, false, "FFF"},
      {"after the queue returned", When::kAfterStart, 0, false, "FFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The slow address is needed when the stop must hit a running program. With a quick one the
    // program could have ended before the handler for STARTED called `stop`.
    auto mgr = DownloadManager::from_packages({package(c.slow_first ? "http://h/slow/1.deb" : "http://h/1.deb"),
                                               package("http://h/2.deb"), package("http://h/3.deb")},
                                              downloads_, base_);
    Recorder rec(*mgr);
    // The handlers are stored inside the manager's own signals. Capturing the shared pointer there
    // would make the manager keep itself alive, so they hold a plain pointer, which is valid as
    // long as `mgr` is in scope.
    DownloadManager* raw = mgr.get();
    // This event comes before the item's program is started, so a stop from here must end the item
    // without any program having done work.
    mgr->item_starting.connect([&c, raw](int index) {
      if (c.when == When::kItemStarting && index == c.item) raw->stop();
    });
    // Calls `stop` from inside an event, on the thread that raised it. This would hang if the
    // manager raised events while holding a lock that `stop` needs.
    mgr->item_status_changed.connect([&c, raw](int index, Type type, const std::shared_ptr<Downloader>&) {
      if (index != c.item) return;
      if ((c.when == When::kItemRunning && type == Type::STARTED) ||
          (c.when == When::kItemFinished && type == Type::FINISHED))
        raw->stop();
    });
    if (c.when == When::kBeforeStart) mgr->stop();
    mgr->start();
    // Counted before the late stop on the next line, so the comparison at the end of the loop
    // shows whether that stop added an event to a queue that had already returned.
    const std::size_t events_at_return = rec.events().size();
    if (c.when == When::kAfterStart) mgr->stop();

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto outcome = rec.outcome(i);
      // Picks the character for this item; anything other than 'F' and 'S' means that no event of
      // any type may have been raised.
      switch (c.outcome[i]) {
        case 'F':
          EXPECT_TRUE(finished_alone(rec, i));
          break;
        case 'S':
          ASSERT_EQ(outcome.size(), 1u);
          EXPECT_EQ(outcome[0].type, Type::FAILED);
          EXPECT_EQ(outcome[0].error_message, "Stopped");
          break;
        default:
          EXPECT_TRUE(rec.of(i).empty());
      }
    }
    // Nothing is reported once `start` has returned, whatever comes later.
    EXPECT_EQ(rec.events().size(), events_at_return);
  }
}

// A stand-in "axel" on the search path that holds every transfer open until
// the test lets them go: each running program leaves a file with its
// command line in `running`, removed when it ends, and finishes once `go`
// exists (or runs until it is killed).
class HeldDownloads {
 public:
  // Builds the script and puts its directory on the search path for as long as this object lives.
  // The paths are written into the script text, so they must not change afterwards.
  explicit HeldDownloads(const std::string& dir)
      : bin_(dir + "/held-bin"), running_(dir + "/running"), go_(dir + "/go"), path_("PATH", bin_ + ":/usr/bin:/bin") {
    fs::create_directories(bin_);
    fs::create_directories(running_);
    // The script names its mark file after its own process number, so programs running side by
    // side never share one. The trap removes the mark when the program is ended by a signal it can
    // catch, which keeps `running` from listing programs that were stopped.
    write_file(bin_ + "/axel", "#!/bin/sh\nmark=" + running_ +
                                   "/$$\necho \"$*\" > \"$mark\"\n"
                                   "trap 'rm -f \"$mark\"; exit 1' TERM INT\nprintf 'Starting download\\n'\n"
                                   "while [ ! -e " +
                                   go_ +
                                   " ]; do sleep 0.01; done\nrm -f \"$mark\"\nprintf 'Downloaded 1 byte(s)\\n'\n");
    fs::permissions(bin_ + "/axel", fs::perms::owner_all);
  }
  // The command lines of the programs running now.
  std::vector<std::string> running() const {
    std::vector<std::string> lines;
    // Programs come and go during this walk. A mark may be created but not yet written, or removed
    // between listing and reading; both read as an empty line and are left out rather than
    // counted.
    for (const auto& entry : fs::directory_iterator(running_)) {
      std::string line = read_file(entry.path()).value_or("");
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  // The file stays once it is made, so programs started later find it at their first check and
  // finish at once. That lets the waiting rest of a queue run through after a single call.
  void release() const { write_file(go_, ""); }

 private:
  // These are declared before `path_` because the search path is built from `bin_`, and members
  // are initialised in the order of declaration.
  std::string bin_, running_, go_;
  ScopedEnv path_;
};

// The "-n" value of an axel command line.
int connections_in(const std::string& line) {
  // Understands the form with a blank, as in "-n 2 -o file", which gives 2. The loop stops one
  // word early so that a "-n" at the very end has no value read past the list, and a line without
  // the option counts as 1.
  const std::vector<std::string> words = split(line, " ");
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "-n") return std::stoi(words[i + 1]);
  return 1;
}

std::string host_in(const std::string& line) {
  const std::size_t at = line.find("http://");
  return at == std::string::npos ? "" : line.substr(at, line.find('/', at + 7) - at);
}

TEST_F(DownloadManagerTest, SeveralItemsRunAtOnceWithinEachHostsConnections) {
  struct Case {
    const char* what;
    const char* parallel;
    const char* parameters;
    std::vector<const char*> hosts;  // one item per entry
    // How many programs must be held open at the same moment. It is bounded both by the setting
    // and by the number of items: two files under a limit of 4 give 2, and seven files give 4.
    std::size_t at_once;
  } cases[] = {
      {"one host, many small files", "4", "-n 5", {"a", "a", "a", "a", "a", "a", "a"}, 4},
      {"two files share the host's connections", "4", "-n 5", {"a", "a"}, 2},
      {"a single file gets no more than the host allows", "2", "-n 5", {"a"}, 1},
      {"each host its own connections", "2", "", {"a", "b", "a", "b", "a"}, 2},
      {"one after another", "1", "-n 5", {"a", "a", "a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, because the "go" file of the case before would let the new
    // programs finish before they could be counted.
    TempDir here;
    HeldDownloads held(here.path());
    set("default-downloader", "axel");
    set("parallel-downloads", c.parallel);
    set("axel-downloader-parameters", c.parameters);
    std::vector<PackagePtr> packages;
    for (std::size_t i = 0; i < c.hosts.size(); ++i)
      packages.push_back(package(format("http://%s.invalid/pool/%d.deb", c.hosts[i], static_cast<int>(i))));
    auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
    Recorder rec(*mgr);
    // `start` blocks until the queue is done, and the queue cannot finish before `release` is
    // called, so it needs a thread of its own while the test looks on.
    std::thread run([&] { mgr->start(); });
    ASSERT_TRUE(eventually([&] { return held.running().size() == c.at_once; }));
    const int limit = std::stoi(c.parallel);
    std::map<std::string, int> per_host;
    // Adds up the connections of the programs that are open towards one host. With two files and a
    // limit of 4, two programs at "-n 2" each make 4, whereas the configured "-n 5" twice would
    // make 10.
    for (const std::string& line : held.running()) per_host[host_in(line)] += connections_in(line);
    // With a limit of 1 the configured parameters are left alone, so the sum may exceed the limit;
    // that case is checked separately just below.
    if (limit > 1) {
      for (const auto& [host, connections] : per_host) EXPECT_LE(connections, limit) << host;
    }
    if (limit == 1) {
      EXPECT_EQ(connections_in(held.running()[0]), 5) << "one by one keeps the parameters";
    }
    EXPECT_EQ(mgr->running_items().size(), c.at_once);
    // Frees the held programs and also those of the items still waiting. The thread must be joined
    // before the outcomes are read, as the queue is complete only when `start` has returned.
    held.release();
    run.join();
    for (std::size_t i = 0; i < c.hosts.size(); ++i) EXPECT_TRUE(finished_alone(rec, static_cast<int>(i))) << i;
    EXPECT_TRUE(mgr->running_items().empty());
  }
}

TEST_F(DownloadManagerTest, EachProgramsConnectionCountIsFittedToTheHostsShare) {
  struct Case {
    const char* downloader;
    const char* parameters;
    const char* parallel;
    // For axel the option and its value are two separate words; for aria2c each option is one word
    // with its value attached. Each listed word has to appear somewhere in the final command line.
    std::vector<std::string> expected;  // the words that say how many connections
  } cases[] = {
      {"axel", "-n 5", "2", {"-n", "2"}},
      {"axel", "--num-connections=9 -a", "3", {"-n", "3"}},
      {"axel", "-n5", "4", {"-n", "4"}},
      {"axel", "-n 2", "4", {"-n", "2"}},  // fits already: left as it is
      {"axel", "-n 5", "1", {"-n", "5"}},  // one after another: as configured
      {"aria2c", "-x 8 -s 8", "2", {"--max-connection-per-server=2", "--split=2"}},
      {"aria2c", "--max-connection-per-server=6", "3", {"--max-connection-per-server=3", "--split=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.downloader) + " " + c.parameters + " with " + c.parallel);
    set("default-downloader", c.downloader);
    set(std::string(c.downloader) + "-downloader-parameters", c.parameters);
    set("parallel-downloads", c.parallel);
    // The cases use the same file name, and package items keep existing files, so what one case
    // downloaded must be gone before the next begins.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    const std::string content = content_of(5000, 30);
    auto mgr = DownloadManager::from_packages({served_package("/pool/fit.deb", content)}, downloads_, base_);
    Recorder rec(*mgr);
    mgr->start();
    EXPECT_TRUE(finished_alone(rec, 0));
    EXPECT_TRUE(same_bytes(downloaded("fit.deb"), content));
    // Taken after the run, because the connection count is fitted to the host's share when the
    // item is run and not when the queue is built.
    const std::vector<std::string> words = mgr->data_list()[0]->arguments();
    const std::string line = join(words, " ");
    for (const std::string& word : c.expected)
      EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word << " in " << line;
    // No other count is left beside the one given.
    const std::size_t counts = std::count_if(words.begin(), words.end(), [](const std::string& w) {
      // Matches the long forms and the joined form "-n5" as well, so a configured count that
      // survived next to the fitted one is found whichever way it was written.
      return w == "-n" || w.starts_with("-n") || w.starts_with("--num-connections") || w == "-x" ||
             w.starts_with("--max-connection-per-server") || w == "-s" || w.starts_with("--split");
    });
    // One counting option is right for axel, two for aria2c, which takes a limit per server and a
    // split count. If "-x 8 -s 8" had been left beside the new pair, the count would be 4.
    EXPECT_EQ(counts, c.expected.size() == 2 && c.expected[0] == "-n" ? 1u : 2u) << line;
  }
}

TEST_F(DownloadManagerTest, StopEndsEveryRunningItemAndStartsNoOther) {
  HeldDownloads held(dir_.path());
  set("default-downloader", "axel");
  set("parallel-downloads", "3");
  std::vector<PackagePtr> packages;
  for (int i = 0; i < 5; ++i) packages.push_back(package(format("http://h.invalid/pool/%d.deb", i)));
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  std::thread run([&] { mgr->start(); });
  // Five items under a limit of 3: three programs are held open and two items have not started
  // when the stop comes.
  ASSERT_TRUE(eventually([&] { return held.running().size() == 3u; }));
  // A mark file shows that a program runs, but its first output may not have reached the manager
  // yet. Waiting for STARTED as well puts the stop firmly in the middle of all three items.
  ASSERT_TRUE(
      eventually([&] { return rec.saw(0, Type::STARTED) && rec.saw(1, Type::STARTED) && rec.saw(2, Type::STARTED); }));
  mgr->stop();
  run.join();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Being stopped must give each running item one failure with the same text, not a second one
    // from the program ending after its signal.
    const auto outcome = rec.outcome(i);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, Type::FAILED);
    EXPECT_EQ(outcome[0].error_message, "Stopped");
  }
  for (int i = 3; i < 5; ++i) EXPECT_TRUE(rec.of(i).empty()) << i;
  // No program ran for the items that had not started.
  for (const std::string& line : held.running())
    EXPECT_TRUE(!contains(line, "/3.deb") && !contains(line, "/4.deb")) << line;
}

TEST_F(DownloadManagerTest, ListsOfOneReleaseRunOneAtATimeAndReleasesSideBySide) {
  HeldDownloads held(dir_.path());
  set("default-downloader", "axel");
  set("parallel-downloads", "4");
  // Builds a list source for a release and a component on the same host. The release is what
  // decides which items have to wait for each other here.
  auto source = [](const std::string& release, const std::string& component) {
    const std::string base = "http://h.invalid/debian/";
    const std::string link = base + "dists/" + release + "/" + component + "/binary-amd64/Packages.gz";
    return std::make_shared<Source>("deb http://h.invalid/debian " + release + " " + component, link, base, release,
                                    component, "");
  };
  auto mgr = DownloadManager::from_sources(
      {source("bookworm", "main"), source("bookworm", "contrib"), source("bookworm-updates", "main")}, downloads_,
      base_);
  Recorder rec(*mgr);
  std::thread run([&] { mgr->start(); });
  // Two programs is the settled state although the limit is 4 and three items are queued, since
  // one of them must wait for a list of its own release.
  ASSERT_TRUE(eventually([&] { return held.running().size() == 2u; }));
  // Item 1 belongs to "bookworm" like item 0 and is held back, while item 2, from
  // "bookworm-updates", passes it. A waiting item thus does not block those behind it.
  EXPECT_EQ(mgr->running_items(), (std::vector<int>{0, 2}));
  held.release();
  run.join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(finished_alone(rec, i)) << i;
}

// The same cases with each real program.
class DownloadBackendTest : public DownloadManagerTest, public testing::WithParamInterface<std::string> {
 protected:
  // The base fixture's constructor has run by now, so the configuration exists. The parameter is
  // already set when the fixture is constructed, which is what makes `GetParam` usable here.
  DownloadBackendTest() { set("default-downloader", GetParam()); }
  bool axel() const { return GetParam() == "axel"; }
  // The ending each program adds to the file name for its own record of progress. Tests look for
  // this file to know that a download can be resumed.
  std::string state_suffix() const { return axel() ? ".st" : ".aria2"; }

  // Starts the real program on `path` into `name` and ends it the way a
  // user's interrupt does, so that it leaves a partial file and its state
  // file behind.
  // Starts the program on the slowly served file and ends it (with SIGTERM,
  // on which both save their state) once it has saved a state file and part
  // of the file has come: however busy the machine, the download is left
  // half done.
  void leave_partial_download(const std::string& path, const std::string& name) {
    // The program is run directly and not through a manager, and it writes straight into the
    // download directory under the final name.
    std::vector<std::string> command;
    if (axel()) {
      command = {"axel", "-o", downloads_ + "/" + name, "-n", "5", server_.url(path)};
    } else {
      command = {"aria2c", "-d", downloads_, "-o", name, "--summary-interval=1", server_.url(path)};
    }
    const std::string state = downloads_ + "/" + name + state_suffix();
    // The server's count goes on growing over a test, so what this run received has to be measured
    // from the value at its beginning.
    const std::size_t sent_before = server_.bytes_sent(path);
    ProcessManager program;
    std::thread run([&] { program.run_arglist(command, ""); });
    bool partial = false;
    // A time limit keeps the loop from running for ever when the program never saves its state;
    // the assertion after the join then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!partial && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Both conditions are needed. A state file alone may describe a download that has received
      // almost nothing, and 60000 bytes without a state file could not be resumed.
      partial = fs::exists(state) && server_.bytes_sent(path) >= sent_before + 60000;
    }
    if (const auto pid = program.child_pid()) ::kill(static_cast<pid_t>(*pid), SIGTERM);
    run.join();
    // Asserted after the join, because a failed assertion returns from this function and a thread
    // that is still joinable must not be destroyed.
    ASSERT_TRUE(partial) << "the program saved no state while the file came";
    ASSERT_TRUE(fs::exists(state));
  }

  // The first bytes of the ranges asked for in requests [from, end).
  std::set<std::size_t> range_starts(const std::string& path, std::size_t from) const {
    // The requests for all paths are in one list, so `from` is a position in that list, usually
    // its size noted earlier. "bytes=150000-" gives 150000, as the conversion stops at the dash.
    // Requests without a range are left out.
    std::set<std::size_t> starts;
    auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].path == path && requests[i].range)
        starts.insert(std::stoul(requests[i].range->substr(std::string("bytes=").size())));
    return starts;
  }
};

// Runs each TEST_P of the class once per program and uses the program's name as the end of the
// test's name. Both names are made of letters and digits, which test names allow.
INSTANTIATE_TEST_SUITE_P(Download, DownloadBackendTest, testing::Values("axel", "aria2c"),
                         [](const auto& info) { return info.param; });

TEST_P(DownloadBackendTest, AFileThatDiffersFromTheListFailsWithTheReason) {
  // The file comes whole, but it is not the one the list names: the item
  // fails with why, and the file does not stay.
  const std::string content = content_of(300000, 1);
  // aria2c prints its summary once a second: slow enough for one or two.
  auto pkg = served_package("/pool/main/h/hello/hello_1.0_amd64.deb", content, axel() ? 0 : 120000);
  pkg->set_value("MD5sum", "00000000000000000000000000000000");
  auto mgr = DownloadManager::from_packages({pkg}, downloads_, base_);
  Recorder rec(*mgr);
  // The failure is also printed, and the text is checked below. The capture has to be ended before
  // the test finishes, which the line after `start` does.
  testing::internal::CaptureStdout();
  mgr->start();
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(fs::exists(downloads_ + "/hello_1.0_amd64.deb"));
  const auto outcome = rec.outcome(0);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].type, Type::FAILED);
  // Compared as a beginning, since the digests follow in the message and depend on the content.
  const std::string why = "The downloaded file hello_1.0_amd64.deb does not match its package list (MD5 ";
  EXPECT_TRUE(outcome[0].error_message.value_or("").starts_with(why)) << outcome[0].error_message.value_or("");
  EXPECT_NE(printed.find("Error : " + why), std::string::npos) << printed;
  const auto events = rec.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, Type::FAILED);
  // The progress stands at 100 although the item failed: the whole file had come before it was
  // compared with its list.
  EXPECT_EQ(events.back().progress, 100);
  // axel's size is in bytes, aria2c's is in KiB and cut off: 300000 / 1024 is 292.97, shown as
  // 292.
  EXPECT_EQ(events.back().size, axel() ? "300000" : "292KiB");
  EXPECT_EQ(rec.saw(0, Type::STARTED), axel());
  EXPECT_EQ(rec.saw(0, Type::STATUS_CHANGED), axel());
  EXPECT_TRUE(rec.saw(0, Type::PROGRESS_CHANGED));
}

TEST_P(DownloadBackendTest, TheListsDigestDecidesWhetherThePackageArrived) {
  const std::string content = "package bytes";
  // The digests are computed from a file with the same content as the packages, so the table below
  // needs no constants that would have to follow a change of the text.
  const std::string probe = dir_ / "probe";
  write_file(probe, content);
  const std::string sha256 = MD5Sum::get_sha256(probe).value_or("");
  const std::string md5 = MD5Sum::get_md5(probe).value_or("");
  std::string upper = sha256;
  // The cast to unsigned char is required because `toupper` is undefined for negative values of a
  // plain char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    // An absent value leaves the field out of the package record altogether, which is a different
    // case from a digest that does not match.
    OptString sha256, md5;
    bool arrives;
  } cases[] = {
      {"right-sha", sha256, std::nullopt, true},       {"upper-case-sha", upper, std::nullopt, true},
      {"wrong-sha", std::string(64, '0'), md5, false},  // SHA-256 decides where the list has it
      {"right-md5", std::nullopt, md5, true},          {"wrong-md5", std::nullopt, std::string(32, 'f'), false},
      {"no-digest", std::nullopt, std::nullopt, true},
  };
  std::vector<PackagePtr> packages;
  for (const Case& c : cases) {
    auto pkg = served_package(std::string("/pool/") + c.name + "_1_all.deb", content);
    if (c.sha256) pkg->set_value("SHA256", *c.sha256);
    if (c.md5) pkg->set_value("MD5sum", *c.md5);
    packages.push_back(pkg);
  }
  // The cases go into one queue, so a refused package also has to leave its neighbours alone.
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  testing::internal::CaptureStdout();
  mgr->start();
  testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = downloads_ + "/" + cases[i].name + "_1_all.deb";
    // The outcome, the file on disk and the path reported by the manager must agree: a refused
    // package leaves no file behind and has no path.
    EXPECT_EQ(finished_alone(rec, static_cast<int>(i)), cases[i].arrives) << cases[i].name;
    EXPECT_EQ(fs::exists(file), cases[i].arrives) << cases[i].name;
    EXPECT_EQ(mgr->fetched_file(static_cast<int>(i)).has_value(), cases[i].arrives) << cases[i].name;
  }
}

// A link planted under a package's or a list's name in the download
// directory, pointing where the user keeps something (or nowhere yet).
TEST_P(DownloadBackendTest, APlantedLinkIsRefusedAndWhatItNamesIsUntouched) {
  const std::string content = content_of(50000, 3);
  const std::string victim_dir = dir_ / "elsewhere";
  fs::create_directories(victim_dir);
  const std::string list_path = "/debian/dists/bookworm/main/binary-amd64/Packages.gz";
  auto source = std::make_shared<Source>("deb " + server_.url("/debian") + " bookworm main", server_.url(list_path),
                                         server_.url("/debian/"), "bookworm", "main", "");
  server_.add_file(list_path, content);
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const std::string victim = victim_dir + "/victim";
    // Clears what the previous pass left, so that in the dangling pass the link really points at
    // nothing.
    fs::remove(victim);
    if (!dangling) write_file(victim, "mine");
    const std::string planted_package = downloads_ + "/x_1.0_all.deb";
    const std::string planted_list = downloads_ + "/" + source->filename() + ".gz";
    for (const std::string& planted : {planted_package, planted_list}) {
      // Removing a link removes the link itself and not the file it names, so the victim survives
      // the clean-up between the passes.
      fs::remove(planted);
      fs::create_symlink(victim, planted);
    }

    // The package behind the link comes first and an ordinary one second, which shows that the
    // refusal does not end the queue.
    auto packages = DownloadManager::from_packages(
        {served_package("/pool/x_1.0_all.deb", content), served_package("/pool/y_1.0_all.deb", content)}, downloads_,
        base_);
    auto lists = DownloadManager::from_sources({source}, downloads_, base_);
    for (auto* mgr : {packages.get(), lists.get()}) {
      Recorder rec(*mgr);
      testing::internal::CaptureStdout();
      mgr->start();
      const std::string printed = testing::internal::GetCapturedStdout();
      const std::string planted = mgr == packages.get() ? planted_package : planted_list;
      const auto outcome = rec.outcome(0);
      ASSERT_EQ(outcome.size(), 1u);
      EXPECT_EQ(outcome[0].type, Type::FAILED);
      EXPECT_EQ(outcome[0].error_message,
                "Refusing to download " + fs::path(planted).filename().string() + ": " + planted + " is a link");
      EXPECT_NE(printed.find("Error : Refusing to download"), std::string::npos) << printed;
      // With the dangling link the target must not have been created, and with the other it must
      // still hold its old text. Writing through the link would break one or the other.
      EXPECT_EQ(read_file(victim), dangling ? OptString() : OptString("mine"));
      EXPECT_TRUE(fs::is_symlink(planted));
      EXPECT_EQ(mgr->fetched_file(0), std::nullopt);
      if (mgr == packages.get()) {
        EXPECT_TRUE(finished_alone(rec, 1));
      }
    }
    // The rest of the queue goes on, and its file comes as a regular file.
    EXPECT_TRUE(same_bytes(downloaded("y_1.0_all.deb"), content));
    EXPECT_FALSE(fs::is_symlink(downloads_ + "/y_1.0_all.deb"));
    // The refusal has to come before any request: the server must never have been asked for the
    // files whose names are taken by links.
    EXPECT_FALSE(server_saw("/pool/x_1.0_all.deb"));
    EXPECT_FALSE(server_saw(list_path));
    // The next pass wants to see this file downloaded again, and package items do not replace
    // existing files.
    fs::remove(downloads_ + "/y_1.0_all.deb");
  }
}

TEST_P(DownloadBackendTest, MissingFileFailsWithTheProgramsMessageAndTheQueueGoesOn) {
  const std::string content = content_of(100000, 2);
  auto mgr = DownloadManager::from_packages(
      {package(server_.url("/pool/missing.deb")), served_package("/pool/ok.deb", content)}, downloads_, base_);
  // The first item fails and the second succeeds, with one outcome each. "Not found" is not a
  // failure that another program could mend, so the first item ends with the configured program's
  // own message.
  Recorder rec(*mgr);
  mgr->start();

  auto failed = rec.outcome(0);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].type, Type::FAILED);
  // Stops the test here if there is no message, since the next line reads the value.
  ASSERT_TRUE(failed[0].error_message);
  const std::string& message = *failed[0].error_message;
  if (axel()) {
    EXPECT_EQ(message, "ERROR 404: Not Found.");
  } else {
    EXPECT_NE(message.find("[ERROR] CUID#"), std::string::npos) << message;
    EXPECT_NE(message.find("Download aborted. URI=" + server_.url("/pool/missing.deb")), std::string::npos) << message;
  }
  // No escape character may remain: the programs colour their messages for a terminal, and the
  // text has to be plain when it reaches the event.
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
  EXPECT_TRUE(finished_alone(rec, 1));
  EXPECT_TRUE(same_bytes(downloaded("ok.deb"), content));
}

TEST_P(DownloadBackendTest, StopHalfWayFailsTheItemAndStartsNoOther) {
  set("parallel-downloads", "1");  // the one-by-one queue
  // Large and slowly served, so that the stop at a tenth of it, 200000 of 2000000 bytes, lands
  // well inside the transfer.
  const std::string slow = content_of(2000000, 3);
  std::vector<PackagePtr> packages = {served_package("/pool/0.deb", content_of(1000, 4)),
                                      served_package("/pool/1.deb", slow, 100000)};
  for (int i = 2; i < 5; ++i) packages.push_back(served_package(format("/pool/%d.deb", i), "x"));
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  // aria2c's summary lines are buffered in the pipe and come only at the
  // end, so the server tells when the transfer is a tenth of the way.
  std::thread stopper([&] {
    while (server_.bytes_sent("/pool/1.deb") < slow.size() / 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mgr->stop();
  });
  mgr->start();
  stopper.join();

  EXPECT_TRUE(finished_alone(rec, 0));
  auto stopped = rec.outcome(1);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].type, Type::FAILED);
  EXPECT_EQ(stopped[0].error_message, "Stopped");
  // The manager still gives access to the downloader that ran last, here that of item 1, and its
  // output carries the same word as the event.
  EXPECT_EQ(mgr->downloader()->output(), "Stopped");
  EXPECT_TRUE(downloaded("1.deb") != slow) << "the slow file arrived whole";
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(rec.of(i).empty()) << i;
    // Silence in the events is not enough; the server must not have been asked for the later files
    // either.
    EXPECT_FALSE(server_saw(format("/pool/%d.deb", i))) << i;
  }
}

TEST_P(DownloadBackendTest, PartialFileIsResumedUnlessReplacing) {
  const std::string content = content_of(300000, 5);

  // A package (replace false): the partial file and the state file are
  // left for the program, which asks only for what is missing.
  const std::string pkg_path = "/pool/main/r/resume/resume_1.0_amd64.deb";
  server_.add_file(pkg_path, content, 20000);
  leave_partial_download(pkg_path, "resume_1.0_amd64.deb");
  // Where a fresh download begins its ranges. A program that uses several connections asks for
  // offsets in the middle even without resuming, so these have to be known before a later request
  // can count as a resumption.
  const auto fresh_starts = range_starts(pkg_path, 0);
  const std::size_t mark = server_.requests().size();
  // Registers the same content again without the slow rate, so that the rest comes quickly.
  server_.add_file(pkg_path, content);
  auto mgr = DownloadManager::from_packages({package(server_.url(pkg_path))}, downloads_, base_);
  Recorder rec(*mgr);
  mgr->start();
  EXPECT_TRUE(finished_alone(rec, 0));
  EXPECT_TRUE(same_bytes(downloaded("resume_1.0_amd64.deb"), content));
  bool resumed = false;
  // An offset not seen in the fresh run counts as a resumption. If the fresh run asked for 0 and
  // 60000, a later request from 85000 proves it, while another one from 60000 would not.
  for (std::size_t start : range_starts(pkg_path, mark)) resumed |= !fresh_starts.contains(start);
  EXPECT_TRUE(resumed) << "no range request past what a fresh download asks for";

  // A package list (replace true): both files are deleted first and the
  // program starts from scratch.
  const std::string list_path = "/debian/dists/bookworm/main/binary-amd64/Packages.gz";
  auto source = std::make_shared<Source>("deb " + server_.url("/debian") + " bookworm main", server_.url(list_path),
                                         server_.url("/debian/"), "bookworm", "main", "");
  const std::string list_name = source->filename() + ".gz";
  server_.add_file(list_path, content, 20000);
  leave_partial_download(list_path, list_name);
  const std::size_t list_mark = server_.requests().size();
  server_.add_file(list_path, content);
  // Taken after the partial run, so the bytes sent during the preparation do not count towards the
  // fresh download.
  const std::size_t list_sent_before = server_.bytes_sent(list_path);
  auto lists = DownloadManager::from_sources({source, Source::only_filename("status")}, downloads_, base_);
  Recorder list_rec(*lists);
  lists->start();
  EXPECT_TRUE(finished_alone(list_rec, 0));
  EXPECT_TRUE(same_bytes(downloaded(list_name), content));
  // From scratch: the first byte is asked for again and the whole file
  // comes anew (how the program divides it among connections is its own).
  bool from_start = false;
  const auto requests = server_.requests();
  // A request without a range asks for the whole file and counts as starting anew, just like a
  // range from byte 0.
  for (std::size_t i = list_mark; i < requests.size(); ++i)
    if (requests[i].path == list_path) from_start |= !requests[i].range || requests[i].range->rfind("bytes=0-", 0) == 0;
  EXPECT_TRUE(from_start) << "no request for the list's first byte";
  // A resumed download would need fewer bytes than the whole 300000, so at least that many must
  // have been sent again.
  EXPECT_GE(server_.bytes_sent(list_path) - list_sent_before, content.size());
  EXPECT_FALSE(fs::exists(downloads_ + "/" + list_name + state_suffix()));
}

TEST_P(DownloadBackendTest, MissingProgramFailsEveryItemAndTheQueueGoesOn) {
  const std::string empty_bin = dir_ / "empty-bin";
  fs::create_directories(empty_bin);
  // The search path holds one empty directory, so neither program is found and no second try with
  // the other one is possible.
  ScopedEnv path("PATH", empty_bin);
  auto mgr = DownloadManager::from_packages({served_package("/pool/a.deb", "a"), served_package("/pool/b.deb", "b")},
                                            downloads_, base_);
  Recorder rec(*mgr);
  testing::internal::CaptureStdout();
  mgr->start();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match at the start alone, so this checks that the
  // printed text begins with the message.
  EXPECT_EQ(printed.rfind("[ProcMgr] Error : ", 0), 0u) << printed;
  for (int i = 0; i < 2; ++i) {
    auto events = rec.of(i);
    // One event in all, not just one outcome: an item whose program cannot be run must not report
    // that it started.
    ASSERT_EQ(events.size(), 1u) << i;
    EXPECT_EQ(events[0].type, Type::FAILED);
    EXPECT_FALSE(events[0].error_message.value_or("").empty());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadManagerTest, UnsafeFileNamesFailAtOnceAndTheQueueGoesOn) {
  // Each back end's refusal is checked with the downloaders; here the
  // queue: names from package records, and the items after them.
  const OptString names[] = {server_.url("/pool/.."), server_.url("/pool/a\\b.deb"), std::nullopt};
  std::vector<PackagePtr> packages;
  for (const auto& n : names) packages.push_back(package(n));
  packages.push_back(served_package("/pool/good.deb", "good"));
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  mgr->start();
  for (int i = 0; i < 3; ++i) {
    auto events = rec.of(i);
    ASSERT_EQ(events.size(), 1u) << i;
    EXPECT_EQ(events[0].type, Type::FAILED);
    // The refused address is quoted whole; for the package without one, the quotes are empty.
    EXPECT_EQ(events[0].error_message, "Refusing to download to unsafe file name \"" + names[i].value_or("") + "\"");
  }
  EXPECT_TRUE(finished_alone(rec, 3));
  EXPECT_EQ(downloaded("good.deb"), "good");
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/pool/good.deb");
}

TEST_P(DownloadBackendTest, SourcesGetOneItemEachAndTheStatusEntryNone) {
  std::vector<SourcePtr> sources;
  std::vector<std::string> contents;
  for (const char* component : {"main", "contrib"}) {
    const std::string path = std::string("/debian/dists/bookworm/") + component + "/binary-amd64/Packages.gz";
    // The seed grows with the list, 10 for "main" and 11 for "contrib", so a file stored under the
    // wrong name would be noticed.
    contents.push_back(content_of(20000, static_cast<unsigned>(contents.size()) + 10));
    server_.add_file(path, contents.back());
    sources.push_back(std::make_shared<Source>("deb " + server_.url("/debian") + " bookworm " + component,
                                               server_.url(path), server_.url("/debian/"), "bookworm", component, ""));
  }
  sources.push_back(Source::only_filename("status"));
  auto mgr = DownloadManager::from_sources(sources, downloads_, base_);
  Recorder rec(*mgr);
  mgr->start();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(finished_alone(rec, i)) << i;
    EXPECT_TRUE(same_bytes(downloaded(sources[i]->filename() + ".gz"), contents[i])) << i;
  }
  // The status entry is the third source. If it had been given an item, its events would carry
  // index 2.
  for (const Event& e : rec.events()) EXPECT_LT(e.index, 2);
}

// A source of the test server's repository for `component`.
SourcePtr served_source(const TestHttpServer& server, const std::string& component) {
  // The link ends in ".gz", which is the condition for a second try as ".xz" in the same
  // directory.
  const std::string path = "/debian/dists/bookworm/" + component + "/binary-amd64/Packages.gz";
  return std::make_shared<Source>("deb " + server.url("/debian") + " bookworm " + component, server.url(path),
                                  server.url("/debian/"), "bookworm", component, "");
}

std::string xz_path(const std::string& component) {
  return "/debian/dists/bookworm/" + component + "/binary-amd64/Packages.xz";
}

TEST_P(DownloadBackendTest, ListWithoutGzIsFetchedAsXzWithOneOutcomePerItem) {
  const std::string xz_only = content_of(20000, 20);
  const std::string gz = content_of(20000, 21);
  // The three lists cover the three situations: one exists as ".xz" alone, one in neither form,
  // and one as ".gz".
  server_.add_file(xz_path("xzonly"), xz_only);
  server_.add_file("/debian/dists/bookworm/gz/binary-amd64/Packages.gz", gz);
  const std::vector<SourcePtr> sources = {served_source(server_, "xzonly"), served_source(server_, "none"),
                                          served_source(server_, "gz")};
  auto mgr = DownloadManager::from_sources(sources, downloads_, base_);
  Recorder rec(*mgr);
  mgr->start();

  // Fetched from ".xz" after ".gz" was not found; the miss is not reported.
  EXPECT_TRUE(finished_alone(rec, 0));
  EXPECT_FALSE(rec.saw(0, Type::FAILED));
  // The path names the form that really arrived, which the caller needs in order to unpack it.
  EXPECT_EQ(mgr->fetched_file(0), downloads_ + "/" + sources[0]->filename() + ".xz");
  EXPECT_TRUE(same_bytes(downloaded(sources[0]->filename() + ".xz"), xz_only));

  // Neither form: one failure, the ".xz" try's.
  auto failed = rec.outcome(1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].type, Type::FAILED);
  ASSERT_TRUE(failed[0].error_message);
  if (axel()) {
    EXPECT_EQ(*failed[0].error_message, "ERROR 404: Not Found.");
  } else {
    // The address in the message is the ".xz" one, which shows that the second try's failure was
    // reported and the first one's kept back.
    EXPECT_NE(failed[0].error_message->find("URI=" + server_.url(xz_path("none"))), std::string::npos)
        << *failed[0].error_message;
  }
  EXPECT_EQ(mgr->fetched_file(1), std::nullopt);

  // ".gz" found: no ".xz" asked for.
  EXPECT_TRUE(finished_alone(rec, 2));
  EXPECT_EQ(mgr->fetched_file(2), downloads_ + "/" + sources[2]->filename() + ".gz");
  EXPECT_TRUE(server_saw(xz_path("none")));
  // A ".gz" that arrives ends the item, so the other form must never be asked for.
  EXPECT_FALSE(server_saw(xz_path("gz")));
  for (const Event& e : rec.events()) EXPECT_LT(e.index, 3);
}

TEST_P(DownloadBackendTest, AStoppedListIsNotTriedAgainAsXz) {
  const std::string slow = content_of(2000000, 22);
  server_.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", slow, 100000);
  // The ".xz" form is on the server on purpose: a second try after the stop would succeed and be
  // visible both in the outcome and in the requests.
  server_.add_file(xz_path("main"), "xz");
  auto mgr = DownloadManager::from_sources({served_source(server_, "main")}, downloads_, base_);
  Recorder rec(*mgr);
  std::thread stopper([&] {
    while (server_.bytes_sent("/debian/dists/bookworm/main/binary-amd64/Packages.gz") < slow.size() / 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mgr->stop();
  });
  mgr->start();
  stopper.join();
  auto stopped = rec.outcome(0);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].type, Type::FAILED);
  EXPECT_EQ(stopped[0].error_message, "Stopped");
  EXPECT_FALSE(server_saw(xz_path("main")));
}

TEST_P(DownloadBackendTest, MetalinkAndTorrentFilesAreKeptAsTheyAreNeverFollowed) {
  // A list entry whose file is a metalink naming another file, or a
  // torrent: the program brings exactly those bytes under the entry's
  // name and nothing else lands in the directory.
  const std::string metalink =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
      "<file name=\"planted\"><url>" +
      server_.url("/planted") + "</url></file>\n</metalink>\n";
  const std::string torrent =
      "d8:announce20:http://127.0.0.1:9/a4:infod6:lengthi5e4:name7:planted12:piece lengthi16384e"
      "6:pieces20:aaaaaaaaaaaaaaaaaaaae";
  // The file the metalink points to really exists, so a program that followed it would succeed and
  // give itself away by a request and an extra file.
  server_.add_file("/planted", "planted bytes");
  struct Case {
    std::string path, content;
  } cases[] = {{"/pool/evil.meta4", metalink}, {"/pool/evil.metalink", metalink}, {"/pool/evil.torrent", torrent}};
  for (const auto& c : cases) {
    auto mgr = DownloadManager::from_packages({served_package(c.path, c.content)}, downloads_, base_);
    Recorder rec(*mgr);
    mgr->start();
    const std::string name = fs::path(c.path).filename().string();
    EXPECT_EQ(downloaded(name), c.content) << c.path;
    // Nothing but the file itself may be in the directory. This holds for each pass because the
    // file is removed at the end of the one before.
    for (const auto& entry : fs::directory_iterator(downloads_)) EXPECT_EQ(entry.path().filename(), name) << c.path;
    fs::remove(downloads_ + "/" + name);
  }
  for (const auto& request : server_.requests()) EXPECT_NE(request.path, "/planted");
}

TEST_P(DownloadBackendTest, FetchBringsOneFileQuietly) {
  server_.add_file("/debian/dists/bookworm/InRelease", "Origin: Test\n");
  // The queue is empty: `fetch` needs no items, just the directory and the configuration.
  auto mgr = DownloadManager::from_sources({}, downloads_, base_);
  Recorder rec(*mgr);
  // An old file under the same name must be replaced and not resumed or kept.
  write_file(downloads_ + "/r_InRelease", "an older release file");
  EXPECT_TRUE(mgr->fetch(server_.url("/debian/dists/bookworm/InRelease"), "r_InRelease"));
  EXPECT_EQ(downloaded("r_InRelease"), "Origin: Test\n");
  EXPECT_FALSE(mgr->fetch(server_.url("/debian/dists/bookworm/Release"), "r_Release"));
  EXPECT_FALSE(fs::exists(downloads_ + "/r_Release"));
  EXPECT_TRUE(rec.events().empty());

  // Once stopped, nothing more is fetched.
  const std::size_t asked = server_.requests().size();
  // There is no item that could report the stop, but the manager has to remember it, so that the
  // following `fetch` returns false without asking the server.
  mgr->stop();
  EXPECT_FALSE(mgr->fetch(server_.url("/debian/dists/bookworm/InRelease"), "again_InRelease"));
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_FALSE(fs::exists(downloads_ + "/again_InRelease"));
}

// The queue through one aria2c process: the items of one host share its
// kept-alive connections.
class Aria2cQueueTest : public DownloadManagerTest {
 protected:
  Aria2cQueueTest() { set("default-downloader", "aria2c"); }
};

TEST_F(Aria2cQueueTest, ManyFilesFromOneHostShareAFewConnections) {
  set("parallel-downloads", "4");
  std::vector<PackagePtr> packages;
  std::vector<std::string> contents;
  for (int i = 0; i < 24; ++i) {
    // Sizes run from 2000 bytes for the first file to 24931 for the last, and the seeds differ
    // too, so files that were mixed up in the shared process would not pass the comparison.
    contents.push_back(content_of(2000 + i * 997, 20 + i));
    packages.push_back(served_package(format("/pool/f%d.deb", i), contents.back()));
  }
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  mgr->start();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(finished_alone(rec, i));
    EXPECT_TRUE(rec.saw(i, Type::STARTED));
    EXPECT_TRUE(same_bytes(downloaded(format("f%d.deb", i)), contents[i]));
    EXPECT_EQ(mgr->fetched_file(i), downloads_ + "/" + format("f%d.deb", i));
  }
  // One process per file opens one connection per file at the least.
  EXPECT_LE(server_.connections(), 4u);
  // Together with the limit on connections this shows reuse: at least 24 requests came over at
  // most 4 connections, so at least one connection carried six or more.
  EXPECT_GE(server_.requests().size(), 24u);
  // Nothing of the program's own is left beside the files.
  for (const auto& entry : fs::directory_iterator(downloads_))
    EXPECT_TRUE(entry.path().extension() == ".deb") << entry.path();
}

TEST_F(Aria2cQueueTest, EachItemOfAQueueHasItsOwnOutcome) {
  // The two files that arrive are items 0 and 4, with failing items between and after them, so the
  // test shows that one failure does not spill over to others in the same process.
  const std::string good = content_of(50000, 31);
  const std::string other = content_of(70000, 32);
  auto bad = served_package("/pool/bad_1_amd64.deb", content_of(4000, 33));
  bad->set_value("MD5sum", "00000000000000000000000000000000");
  // A line break in an address would start an option of its own in the
  // program's item list.
  std::vector<PackagePtr> packages = {served_package("/pool/good.deb", good),
                                      package(server_.url("/pool/gone.deb")),
                                      bad,
                                      package(server_.url("/pool/..")),
                                      served_package("/pool/other.deb", other),
                                      package(server_.url("/pool/a.deb\n  dir=/tmp"))};
  // No axel to try again with: each failure is the item's outcome.
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  // The search path is reduced to a directory that holds this one link. The real aria2c is found
  // through it, while axel is not, even where it is installed.
  fs::create_symlink("/usr/bin/aria2c", bin + "/aria2c");
  ScopedEnv path("PATH", bin);
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  testing::internal::CaptureStdout();
  mgr->start();
  testing::internal::GetCapturedStdout();

  struct Case {
    int item;
    bool finished;
    // A part of the expected message, enough to tell the reasons apart: the server's answer, the
    // digest, or a refusal before the download.
    const char* message_part;
  } cases[] = {
      {0, true, ""},
      {1, false, "errorCode=3 Resource not found"},
      {2, false, "does not match its package list"},
      {3, false, "Refusing to download to unsafe file name"},
      {4, true, ""},
      {5, false, "Refusing to download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const auto outcome = rec.outcome(c.item);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, c.finished ? Type::FINISHED : Type::FAILED);
    if (!c.finished) {
      EXPECT_NE(outcome[0].error_message.value_or("").find(c.message_part), std::string::npos)
          << outcome[0].error_message.value_or("");
      EXPECT_FALSE(mgr->fetched_file(c.item));
    }
  }
  // The loop above has asserted that item 1 has one outcome, so reading its first entry is allowed
  // here.
  const std::string missing = *rec.outcome(1)[0].error_message;
  // The message built for an item of the shared process must still be recognised as "not found",
  // because that decides whether a second try is made.
  EXPECT_TRUE(is_not_found_failure(missing)) << missing;
  EXPECT_NE(missing.find("Download aborted. URI=" + server_.url("/pool/gone.deb")), std::string::npos) << missing;
  EXPECT_TRUE(same_bytes(downloaded("good.deb"), good));
  EXPECT_TRUE(same_bytes(downloaded("other.deb"), other));
  EXPECT_FALSE(fs::exists(downloads_ + "/bad_1_amd64.deb"));
  EXPECT_FALSE(fs::exists(downloads_ + "/gone.deb"));
  // The address with the line break must have been refused before the program saw it, so no
  // request may mention its file.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path.find("a.deb"), std::string::npos) << r.path;
}

TEST_F(Aria2cQueueTest, StopInTheMiddleEndsTheRunningItemsAndNoOtherBegins) {
  set("parallel-downloads", "2");
  const std::string slow = content_of(3000000, 41);
  // Item 0 is tiny and finishes early, which frees its place for item 2. When the stop comes, the
  // two slow items 1 and 2 are then the ones running.
  std::vector<PackagePtr> packages = {served_package("/pool/0.deb", content_of(1000, 42)),
                                      served_package("/pool/1.deb", slow, 100000),
                                      served_package("/pool/2.deb", slow, 100000)};
  for (int i = 3; i < 8; ++i) packages.push_back(served_package(format("/pool/%d.deb", i), slow, 100000));
  auto mgr = DownloadManager::from_packages(packages, downloads_, base_);
  Recorder rec(*mgr);
  // Stopped once both slow transfers are under way and the program has
  // said so.
  std::thread stopper([&] {
    // The stop is made after a minute in any case, so `start` returns even if the awaited progress
    // never shows and the checks below can report it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           !(rec.saw(1, Type::PROGRESS_CHANGED) && rec.saw(2, Type::PROGRESS_CHANGED) &&
             server_.bytes_sent("/pool/1.deb") > 100000))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mgr->stop();
  });
  mgr->start();
  stopper.join();
  const std::size_t events_at_return = rec.events().size();

  EXPECT_TRUE(finished_alone(rec, 0));
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    const auto stopped = rec.outcome(i);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].type, Type::FAILED);
    EXPECT_EQ(stopped[0].error_message, "Stopped");
    // Nothing may stand under the final name, since a stopped file is incomplete. Its bytes are
    // looked for in the private directory further down.
    EXPECT_FALSE(fs::exists(downloads_ + format("/%d.deb", i)));
  }
  // Items the program never took up report nothing; the partial files of
  // the packages stay to be resumed.
  for (int i = 3; i < 8; ++i) EXPECT_TRUE(rec.outcome(i).empty()) << i;
  EXPECT_TRUE(fs::exists(downloads_ + "/" + partial_directory_name("1.deb") + "/1.deb"));
  // A second stop on a queue that has returned must add no event, neither for the stopped items
  // nor for those that never ran.
  mgr->stop();
  EXPECT_EQ(rec.events().size(), events_at_return);
}

TEST_F(Aria2cQueueTest, APartialPackageIsResumedAndAPartialListStartsAnew) {
  const std::string content = content_of(400000, 51);
  const std::string pkg_path = "/pool/resume_1.0_amd64.deb";
  const std::string list_path = "/debian/dists/bookworm/main/binary-amd64/Packages.gz";
  // The programs leave a half-done file beside its state file in the
  // item's private directory: the first 100000 bytes of each.
  for (const std::string& name : {std::string("resume_1.0_amd64.deb"), std::string("list.gz")}) {
    ProcessManager program;
    // The half-done file is put where the manager itself keeps it, in a directory whose name is
    // derived from the file name.
    const std::string dir = downloads_ + "/" + partial_directory_name(name);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // Served under its own "/half/" address, so that the requests and bytes of the preparation
    // stay apart from those of the addresses checked afterwards.
    server_.add_file("/half/" + name, content, 50000);
    std::thread run([&] {
      program.run_arglist({"aria2c", "-d", dir, "-o", name, "--summary-interval=1", server_.url("/half/" + name)}, "");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the state file and for a quarter of the 400000 bytes. Without the state file
    // aria2c would not know which parts it already has.
    while (std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(dir + "/" + name + ".aria2") && server_.bytes_sent("/half/" + name) >= 100000))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const auto pid = program.child_pid()) ::kill(static_cast<pid_t>(*pid), SIGTERM);
    run.join();
    ASSERT_TRUE(fs::exists(dir + "/" + name + ".aria2")) << name;
  }
  server_.add_file(pkg_path, content);
  server_.add_file(list_path, content);
  const std::size_t mark = server_.requests().size();

  auto pkg = package(server_.url(pkg_path));
  // The second package makes this a queue of two, the least that goes through the shared aria2c
  // process.
  auto packages = DownloadManager::from_packages({pkg, served_package("/pool/more.deb", "more")}, downloads_, base_);
  Recorder rec(*packages);
  packages->start();
  EXPECT_TRUE(finished_alone(rec, 0));
  EXPECT_TRUE(same_bytes(downloaded("resume_1.0_amd64.deb"), content));
  bool resumed = false;
  const auto requests = server_.requests();
  // A range that begins past byte 0 shows that the program continued from the bytes already there.
  // The search starts at the mark, behind the requests of the preparation.
  for (std::size_t i = mark; i < requests.size(); ++i)
    if (requests[i].path == pkg_path && requests[i].range && !requests[i].range->starts_with("bytes=0-"))
      resumed = true;
  EXPECT_TRUE(resumed) << "no range request past the bytes already there";

  // The list item's file name is the source's; its half-done file was left
  // under "list.gz", so it is placed there for the item.
  auto source = std::make_shared<Source>("deb " + server_.url("/debian") + " bookworm main", server_.url(list_path),
                                         server_.url("/debian/"), "bookworm", "main", "");
  const std::string list_name = source->filename() + ".gz";
  const std::string list_dir = downloads_ + "/" + partial_directory_name(list_name);
  // The directory, the file and its state file each have to be renamed, as all three names derive
  // from the item's file name and a mismatch in one would leave nothing to resume from.
  fs::rename(downloads_ + "/" + partial_directory_name("list.gz"), list_dir);
  fs::rename(list_dir + "/list.gz", list_dir + "/" + list_name);
  fs::rename(list_dir + "/list.gz.aria2", list_dir + "/" + list_name + ".aria2");
  // A second list from another repository, so that this too is a queue of two and takes the same
  // path as the packages.
  auto other =
      std::make_shared<Source>("deb " + server_.url("/other") + " bookworm main", server_.url("/other/Packages.gz"),
                               server_.url("/other/"), "bookworm", "main", "");
  server_.add_file("/other/Packages.gz", "other list");
  auto lists = DownloadManager::from_sources({source, other}, downloads_, base_);
  Recorder list_rec(*lists);
  const std::size_t list_sent = server_.bytes_sent(list_path);
  lists->start();
  EXPECT_TRUE(finished_alone(list_rec, 0));
  EXPECT_TRUE(finished_alone(list_rec, 1));
  EXPECT_TRUE(same_bytes(downloaded(list_name), content));
  // The whole list must be sent again although a quarter was already there, because list items
  // replace old files. Resuming would have stayed below 400000 bytes.
  EXPECT_GE(server_.bytes_sent(list_path) - list_sent, content.size());
  // Once the file has been moved into place, its private directory must be gone as well.
  EXPECT_FALSE(fs::exists(list_dir));
}

}  // namespace
}  // namespace kest

// The program's operator new and delete on Windows: blocks of every size
// are aligned and hold what is written into them, a block freed on another
// thread is never handed out twice, and the program really uses them.
#include "os/small_blocks.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kest {
namespace {

// A block's bytes, all set from its own address, so that two blocks
// overlapping or a header overwritten shows as a changed byte.
void fill(void* block, std::size_t size) {
  const auto seed = static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(block) >> 4);
  std::memset(block, seed, size);
}
bool intact(const void* block, std::size_t size) {
  const auto seed = static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(block) >> 4);
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != seed) return false;
  }
  return true;
}

TEST(SmallBlocksTest, EverySizeIsAlignedAndKeepsItsBytes) {
  struct Case {
    std::size_t size;
    std::size_t usable;  // 0: a large block
  };
  const std::vector<Case> cases = {
      {0, 16},    {1, 16},    {15, 16},     {16, 16},     {17, 32},  {511, 512},
      {512, 512}, {513, 528}, {2047, 2048}, {2048, 2048}, {2049, 0}, {1 << 20, 0},
  };
  // Several of each, side by side, all written before any is checked.
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      void* const p = small_blocks::allocate(c.size);
      ASSERT_NE(p, nullptr) << c.size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << c.size;
      EXPECT_EQ(small_blocks::usable_size(p), c.usable) << c.size;
      fill(p, c.size);
      blocks.emplace_back(p, c.size);
    }
  }
  for (const auto& [p, size] : blocks) {
    EXPECT_TRUE(intact(p, size)) << size;
    small_blocks::release(p);
  }
  small_blocks::release(nullptr);
}

// Threads take blocks, give half of them to the next thread to free, and
// take more; every block alive at the end is distinct and unchanged.
TEST(SmallBlocksTest, BlocksFreedOnOtherThreadsAreNeverHandedOutTwice) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 500;
  std::mutex mutex;
  std::vector<std::vector<std::pair<void*, std::size_t>>> handed(kThreads);  // to free, per thread
  std::vector<std::pair<void*, std::size_t>> kept;
  auto work = [&](int me) {
    std::vector<std::pair<void*, std::size_t>> mine;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::pair<void*, std::size_t>> to_free;
      {
        std::lock_guard lock(mutex);
        to_free.swap(handed[me]);
      }
      for (const auto& [p, size] : to_free) {
        if (!intact(p, size)) ADD_FAILURE() << "a block handed over changed";
        small_blocks::release(p);
      }
      std::vector<std::pair<void*, std::size_t>> fresh;
      for (int i = 0; i < kPerRound; ++i) {
        const std::size_t size = static_cast<std::size_t>((i * 37 + round * 11 + me) % 1200);
        void* const p = small_blocks::allocate(size);
        if (!p) {
          ADD_FAILURE() << "no block";
          return;
        }
        fill(p, size);
        fresh.emplace_back(p, size);
      }
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i % 2 == 0) {
          handed[(me + 1) % kThreads].push_back(fresh[i]);
        } else {
          mine.push_back(fresh[i]);
        }
      }
    }
    std::lock_guard lock(mutex);
    kept.insert(kept.end(), mine.begin(), mine.end());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& t : threads) t.join();
  // The helpers are gone (their caches given back): the main thread frees
  // what was handed over and not freed yet.
  for (const auto& list : handed) kept.insert(kept.end(), list.begin(), list.end());

  std::set<void*> distinct;
  for (const auto& [p, size] : kept) {
    EXPECT_TRUE(intact(p, size)) << size;
    EXPECT_TRUE(distinct.insert(p).second) << "a block handed out twice";
  }
  // Taken again after all of the above: new blocks, distinct from those
  // still alive.
  std::vector<void*> again;
  for (int i = 0; i < 2000; ++i) {
    void* const p = small_blocks::allocate(static_cast<std::size_t>(i % 1200));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(distinct.contains(p)) << "a live block handed out again";
    again.push_back(p);
  }
  for (const auto& [p, size] : kept) {
    EXPECT_TRUE(intact(p, size)) << size;
    small_blocks::release(p);
  }
  for (void* p : again) small_blocks::release(p);
}

// A thread that ends gives its blocks back: the next thread of the same
// size gets blocks of the ended thread's run (64 KiB), not a new one.
TEST(SmallBlocksTest, AThreadThatEndsGivesItsBlocksBack) {
  constexpr std::size_t kSize = 1960;  // a size class nothing else here uses
  std::uintptr_t first_run = 0;
  std::thread([&] {
    void* const p = small_blocks::allocate(kSize);
    first_run = reinterpret_cast<std::uintptr_t>(p) >> 16;
    small_blocks::release(p);
  }).join();
  std::uintptr_t second_run = 0;
  std::thread([&] {
    void* const p = small_blocks::allocate(kSize);
    second_run = reinterpret_cast<std::uintptr_t>(p) >> 16;
    small_blocks::release(p);
  }).join();
  ASSERT_NE(first_run, 0u);
  EXPECT_EQ(second_run, first_run);
}

TEST(SmallBlocksTest, TheProgramsNewAndDeleteUseThem) {
  // Blocks from operator new carry the caches' header: the replacement is
  // linked into the program, not the C runtime's heap.
  void* const small = ::operator new(40);
  EXPECT_EQ(small_blocks::usable_size(small), 48u);
  ::operator delete(small);
  char* const array = new char[1000];
  EXPECT_EQ(small_blocks::usable_size(array), 1008u);
  delete[] array;

  // The thread's last error is left as it was: code that makes a text
  // between a failed system call and GetLastError still reads the call's.
  std::vector<std::string> texts;
  SetLastError(ERROR_FILE_NOT_FOUND);
  for (int i = 0; i < 100; ++i) texts.emplace_back(std::string(static_cast<std::size_t>(20 + i * 30), 'x'));
  texts.clear();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A size no memory holds (read at run time, so the compiler does not
  // see it): new throws, the nothrow form answers null.
  volatile std::size_t huge = SIZE_MAX - 8;
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
}

}  // namespace
}  // namespace kest

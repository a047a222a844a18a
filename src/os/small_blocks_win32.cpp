// The program's operator new and delete on Windows: small blocks come from
// a cache of the calling thread, refilled from and given back to shared
// lists a batch at a time. The C runtime's heap takes one lock for every
// block, which the scan's reading threads, each making hundreds of
// thousands of small records and strings side by side, would otherwise wait
// on for most of their time (under wine several times the scan itself).
//
// Small blocks are cut from slabs of 8 MiB, aligned to their size, taken
// from the system at once (a heap that grows in small steps changes the
// process's memory map at each one, which stalls the page faults of every
// other thread). A slab is cut into runs of 64 KiB, each of one size
// class, named in a table at the slab's start, so a block carries no
// header; a bitmap of the address space tells a slab's block from a large
// one, which comes from malloc. A small block freed on another thread goes
// to that thread's cache, and from there back to the shared lists; small
// blocks are never given back to the system: the memory of one scan is
// what the next one uses.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "os/small_blocks.h"

namespace kest::small_blocks {
namespace {

constexpr std::size_t kStep = 16;                        // keeps the blocks 16-byte aligned
constexpr std::size_t kClasses = kLargestSmall / kStep;  // classes 1..kClasses
static_assert(kClasses < 256);
constexpr unsigned kSlabShift = 23;  // 8 MiB
constexpr unsigned kRunShift = 16;   // 64 KiB
constexpr std::size_t kSlabBytes = std::size_t{1} << kSlabShift;
constexpr std::size_t kRunBytes = std::size_t{1} << kRunShift;
constexpr std::size_t kRuns = kSlabBytes / kRunBytes;  // run 0 holds the table
// User addresses on 64-bit Windows are below 2^47.
constexpr unsigned kAddressBits = 47;
constexpr std::size_t kSlabSlots = std::size_t{1} << (kAddressBits - kSlabShift);

// Blocks moved between a cache and the shared lists at a time: about
// 32 KiB of them, at least 16.
constexpr std::uint32_t batch_length(std::size_t c) {
  const std::size_t blocks = (std::size_t{32} << 10) / (c * kStep);
  return static_cast<std::uint32_t>(blocks < 16 ? 16 : blocks);
}

// A free block's first bytes. The head of a batch also links the next
// batch, with the batch's length in the link's top 16 bits.
struct FreeBlock {
  FreeBlock* next;  // in its list or batch
  std::uintptr_t next_batch;
};
constexpr unsigned kCountShift = 48;

// Which slab slots of the address space hold a slab.
constinit std::atomic<std::uint64_t> slab_bits[kSlabSlots / 64] = {};

bool in_slab(const void* pointer) {
  const std::uintptr_t slot = reinterpret_cast<std::uintptr_t>(pointer) >> kSlabShift;
  if (slot >= kSlabSlots) return false;
  return (slab_bits[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1;
}

// The size class of a block of a slab.
std::size_t class_of(const void* pointer) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(pointer);
  const auto* const table = reinterpret_cast<const std::uint8_t*>(address & ~(kSlabBytes - 1));
  return table[(address & (kSlabBytes - 1)) >> kRunShift];
}

// The slab runs are cut from, and its next free run.
struct Slab {
  SRWLOCK lock = SRWLOCK_INIT;
  char* base = nullptr;
  std::size_t next_run = kRuns;
};
constinit Slab slab;

// A new run of class c: null when the system has no memory left.
// Its blocks are cut from it by the thread that asked for it.
char* new_run(std::size_t c) {
  AcquireSRWLockExclusive(&slab.lock);
  if (slab.next_run == kRuns) {
    // Twice the size reserved, the aligned half of it committed: one
    // change of the memory map.
    char* const reserved = static_cast<char*>(VirtualAlloc(nullptr, 2 * kSlabBytes, MEM_RESERVE, PAGE_NOACCESS));
    char* const aligned =
        reserved
            ? reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(reserved) + kSlabBytes - 1) & ~(kSlabBytes - 1))
            : nullptr;
    if (!aligned || !VirtualAlloc(aligned, kSlabBytes, MEM_COMMIT, PAGE_READWRITE) ||
        (reinterpret_cast<std::uintptr_t>(aligned) >> kSlabShift) >= kSlabSlots) {
      if (reserved) VirtualFree(reserved, 0, MEM_RELEASE);
      ReleaseSRWLockExclusive(&slab.lock);
      return nullptr;
    }
    const std::uintptr_t slot = reinterpret_cast<std::uintptr_t>(aligned) >> kSlabShift;
    slab_bits[slot / 64].fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_release);
    slab.base = aligned;
    slab.next_run = 1;
  }
  const std::size_t run = slab.next_run++;
  reinterpret_cast<std::uint8_t*>(slab.base)[run] = static_cast<std::uint8_t>(c);
  char* const at = slab.base + run * kRunBytes;
  ReleaseSRWLockExclusive(&slab.lock);
  return at;
}

// The shared lists, one per class: batches of free blocks. SRWLOCK needs no
// constructor, so allocations made before any static constructor runs are
// served too.
struct FreeRange;
struct Central {
  SRWLOCK lock = SRWLOCK_INIT;
  FreeBlock* batches = nullptr;
  // Rests of runs of ended threads, not cut into blocks yet.
  FreeRange* ranges = nullptr;
};
constinit Central central[kClasses + 1];

void give_batch(std::size_t c, FreeBlock* head, std::uint32_t count) {
  AcquireSRWLockExclusive(&central[c].lock);
  head->next_batch = reinterpret_cast<std::uintptr_t>(central[c].batches) | (std::uintptr_t{count} << kCountShift);
  central[c].batches = head;
  ReleaseSRWLockExclusive(&central[c].lock);
}

// A batch from the shared list (count and head), or null.
FreeBlock* take_batch(std::size_t c, std::uint32_t* count) {
  AcquireSRWLockExclusive(&central[c].lock);
  FreeBlock* head = central[c].batches;
  if (head) {
    central[c].batches = reinterpret_cast<FreeBlock*>(head->next_batch & ((std::uintptr_t{1} << kCountShift) - 1));
  }
  ReleaseSRWLockExclusive(&central[c].lock);
  if (head) *count = static_cast<std::uint32_t>(head->next_batch >> kCountShift);
  return head;
}

// The rest of a run, at its own start: only its first bytes are touched.
struct FreeRange {
  FreeRange* next;
  char* end;
};

void give_rest(std::size_t c, char* at, char* end) {
  if (at + c * kStep > end) return;
  FreeRange* const range = reinterpret_cast<FreeRange*>(at);
  range->end = end;
  AcquireSRWLockExclusive(&central[c].lock);
  range->next = central[c].ranges;
  central[c].ranges = range;
  ReleaseSRWLockExclusive(&central[c].lock);
}

// A rest of a run from the shared list: its start (null: none) and end.
char* take_rest(std::size_t c, char** end) {
  AcquireSRWLockExclusive(&central[c].lock);
  FreeRange* const range = central[c].ranges;
  if (range) central[c].ranges = range->next;
  ReleaseSRWLockExclusive(&central[c].lock);
  if (!range) return nullptr;
  *end = range->end;
  return reinterpret_cast<char*>(range);
}

// A new run's rest, or one an ended thread left: its start (null when the
// system has no memory left) and end.
char* take_run(std::size_t c, char** end) {
  if (char* const rest = take_rest(c, end)) return rest;
  char* const run = new_run(c);
  if (run) *end = run + kRunBytes;
  return run;
}

// A thread's free blocks. Found through a native TLS slot, which stays
// valid to the thread's very end (the C++ thread_local storage of this
// toolchain is torn down before the thread's last destructors run). When
// the thread ends, a fiber-local slot's callback gives its blocks back,
// puts the cache aside for a new thread and marks the thread as ended, so
// that blocks freed later on it go straight to the shared lists.
struct Cache {
  FreeBlock* head[kClasses + 1];
  std::uint32_t count[kClasses + 1];
  // The rest of the thread's newest run of each class, cut a block at a
  // time, so that its memory is touched only when used.
  char* run_at[kClasses + 1];
  char* run_end[kClasses + 1];
  Cache* next_spare;
};
Cache* const kEnded = reinterpret_cast<Cache*>(1);

void flush_cache(Cache& cache) {
  for (std::size_t c = 1; c <= kClasses; ++c) {
    if (cache.head[c]) give_batch(c, cache.head[c], cache.count[c]);
    cache.head[c] = nullptr;
    cache.count[c] = 0;
    if (cache.run_at[c]) give_rest(c, cache.run_at[c], cache.run_end[c]);
    cache.run_at[c] = cache.run_end[c] = nullptr;
  }
}

struct Threads {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> made{false};  // the slots below are set
  DWORD tls = TLS_OUT_OF_INDEXES;
  DWORD fls = FLS_OUT_OF_INDEXES;
  Cache* spare = nullptr;  // caches of ended threads
};
constinit Threads threads;

void WINAPI thread_ends(void* value) {
  Cache* const cache = static_cast<Cache*>(value);
  if (!cache || cache == kEnded) return;
  TlsSetValue(threads.tls, kEnded);
  flush_cache(*cache);
  AcquireSRWLockExclusive(&threads.lock);
  cache->next_spare = threads.spare;
  threads.spare = cache;
  ReleaseSRWLockExclusive(&threads.lock);
}

// The calling thread's cache: null when it has none and cannot have one
// (it is ending, or the system has no room).
Cache* thread_cache() {
  // TlsGetValue sets the thread's last error: a block taken between a
  // failed system call and the reading of its error must not change it.
  struct KeepLastError {
    DWORD saved = GetLastError();
    ~KeepLastError() { SetLastError(saved); }
  } keep;
  if (!threads.made.load(std::memory_order_acquire)) {
    AcquireSRWLockExclusive(&threads.lock);
    if (!threads.made.load(std::memory_order_relaxed)) {
      threads.tls = TlsAlloc();
      threads.fls = FlsAlloc(&thread_ends);
      threads.made.store(true, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&threads.lock);
  }
  if (threads.tls == TLS_OUT_OF_INDEXES || threads.fls == FLS_OUT_OF_INDEXES) return nullptr;
  Cache* cache = static_cast<Cache*>(TlsGetValue(threads.tls));
  if (cache == kEnded) return nullptr;
  if (cache) return cache;
  AcquireSRWLockExclusive(&threads.lock);
  cache = threads.spare;
  if (cache) threads.spare = cache->next_spare;
  ReleaseSRWLockExclusive(&threads.lock);
  if (!cache) {
    cache = static_cast<Cache*>(VirtualAlloc(nullptr, sizeof(Cache), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!cache) return nullptr;
  }
  *cache = Cache{};
  TlsSetValue(threads.tls, cache);
  FlsSetValue(threads.fls, cache);
  return cache;
}

void* allocate_small(std::size_t c) {
  Cache* const cache = thread_cache();
  if (!cache) {
    // No cache: a block straight from the shared lists or a new run.
    std::uint32_t count = 0;
    FreeBlock* const block = take_batch(c, &count);
    if (block) {
      if (count > 1) give_batch(c, block->next, count - 1);
      return block;
    }
    char* end = nullptr;
    char* const run = take_run(c, &end);
    if (!run) return nullptr;
    give_rest(c, run + c * kStep, end);
    return run;
  }
  FreeBlock* block = cache->head[c];
  if (!block) {
    const std::size_t size = c * kStep;
    if (cache->run_at[c] && cache->run_at[c] + size <= cache->run_end[c]) {
      char* const at = cache->run_at[c];
      cache->run_at[c] = at + size;
      return at;
    }
    std::uint32_t count = 0;
    block = take_batch(c, &count);
    if (!block) {
      char* end = nullptr;
      char* const run = take_run(c, &end);
      if (!run) return nullptr;
      cache->run_at[c] = run + size;
      cache->run_end[c] = end;
      return run;
    }
    cache->head[c] = block;
    cache->count[c] = count;
  }
  cache->head[c] = block->next;
  --cache->count[c];
  return block;
}

void free_small(std::size_t c, FreeBlock* block) {
  Cache* const cache = thread_cache();
  if (!cache) {
    block->next = nullptr;
    give_batch(c, block, 1);
    return;
  }
  block->next = cache->head[c];
  cache->head[c] = block;
  const std::uint32_t length = batch_length(c);
  if (++cache->count[c] < 2 * length) return;
  // Too many kept: the first batch's length go back as one batch.
  FreeBlock* last = block;
  for (std::uint32_t i = 1; i < length; ++i) last = last->next;
  cache->head[c] = last->next;
  cache->count[c] -= length;
  last->next = nullptr;
  give_batch(c, block, length);
}

}  // namespace

void* allocate(std::size_t size) noexcept {
  if (size <= kLargestSmall) return allocate_small(size == 0 ? 1 : (size + kStep - 1) / kStep);
  return std::malloc(size);
}

void release(void* pointer) noexcept {
  if (!pointer) return;
  if (!in_slab(pointer)) {
    std::free(pointer);
    return;
  }
  free_small(class_of(pointer), static_cast<FreeBlock*>(pointer));
}

std::size_t usable_size(const void* pointer) noexcept { return in_slab(pointer) ? class_of(pointer) * kStep : 0; }

}  // namespace kest::small_blocks

namespace {

void* new_or_throw(std::size_t size) {
  while (true) {
    if (void* p = kest::small_blocks::allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return new_or_throw(size); }
void* operator new[](std::size_t size) { return new_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return kest::small_blocks::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kest::small_blocks::allocate(size); }
void operator delete(void* p) noexcept { kest::small_blocks::release(p); }
void operator delete[](void* p) noexcept { kest::small_blocks::release(p); }
void operator delete(void* p, std::size_t) noexcept { kest::small_blocks::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kest::small_blocks::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kest::small_blocks::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kest::small_blocks::release(p); }

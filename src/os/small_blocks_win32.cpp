// The program's operator new and delete on Windows: small blocks come from
// a cache of the calling thread, refilled from and given back to shared
// lists a batch at a time. The C runtime's heap takes one lock for every
// block, which the scan's reading threads, each making hundreds of
// thousands of small records and strings side by side, would otherwise wait
// on for most of their time (under wine several times the scan itself).
//
// Every block starts with a 16-byte header naming its size class (0: a
// large block, taken from malloc). A small block freed on another thread
// goes to that thread's cache, and from there back to the shared lists.
// Small blocks go back to the shared lists but never to the system: the
// memory of one scan is what the next one uses.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "os/small_blocks.h"

namespace kest::small_blocks {
namespace {

constexpr std::size_t kHeader = 16;  // keeps the blocks 16-byte aligned
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = kLargestSmall / kStep;  // classes 1..kClasses
// Blocks moved between a cache and the shared lists at a time: about
// 32 KiB of them, at least 16.
constexpr std::uint32_t batch_length(std::size_t c) {
  const std::size_t blocks = (std::size_t{32} << 10) / (kHeader + c * kStep);
  return static_cast<std::uint32_t>(blocks < 16 ? 16 : blocks);
}

struct Header {
  std::uint64_t size_class;
  std::uint64_t batch_count;  // a free block at the head of a batch: its length
};
static_assert(sizeof(Header) == kHeader);

// A free block's first bytes past the header.
struct FreeBlock {
  FreeBlock* next;        // in its list or batch
  FreeBlock* next_batch;  // the head of a batch: the next batch
};

Header* header_of(FreeBlock* block) {
  return reinterpret_cast<Header*>(reinterpret_cast<char*>(block) - kHeader);
}

// The shared lists, one per class: batches of free blocks. SRWLOCK needs no
// constructor, so allocations made before any static constructor runs are
// served too.
struct Central {
  SRWLOCK lock = SRWLOCK_INIT;
  FreeBlock* batches = nullptr;
};
constinit Central central[kClasses + 1];

// New blocks are cut from slabs of 8 MiB taken from the system at once:
// a heap that grows in small steps changes the process's memory map at
// each one, which stalls the page faults of every other thread.
constexpr std::size_t kSlabBytes = std::size_t{8} << 20;
struct Slab {
  SRWLOCK lock = SRWLOCK_INIT;
  char* next = nullptr;
  std::size_t left = 0;
};
constinit Slab slab;

void* carve(std::size_t bytes) {
  AcquireSRWLockExclusive(&slab.lock);
  if (slab.left < bytes) {
    // The rest of the old slab is left unused (less than one batch).
    void* const fresh = VirtualAlloc(nullptr, kSlabBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!fresh) {
      ReleaseSRWLockExclusive(&slab.lock);
      return nullptr;
    }
    slab.next = static_cast<char*>(fresh);
    slab.left = kSlabBytes;
  }
  char* const at = slab.next;
  slab.next += bytes;
  slab.left -= bytes;
  ReleaseSRWLockExclusive(&slab.lock);
  return at;
}

void give_batch(std::size_t c, FreeBlock* head, std::uint32_t count) {
  header_of(head)->batch_count = count;
  AcquireSRWLockExclusive(&central[c].lock);
  head->next_batch = central[c].batches;
  central[c].batches = head;
  ReleaseSRWLockExclusive(&central[c].lock);
}

// A batch from the shared list, or new blocks: count and head.
FreeBlock* take_batch(std::size_t c, std::uint32_t* count) {
  AcquireSRWLockExclusive(&central[c].lock);
  FreeBlock* head = central[c].batches;
  if (head) central[c].batches = head->next_batch;
  ReleaseSRWLockExclusive(&central[c].lock);
  if (head) {
    *count = static_cast<std::uint32_t>(header_of(head)->batch_count);
    return head;
  }
  // A whole batch of new blocks from the slab.
  const std::size_t block = kHeader + c * kStep;
  const std::uint32_t length = batch_length(c);
  char* const memory = static_cast<char*>(carve(block * length));
  if (!memory) return nullptr;
  FreeBlock* first = nullptr;
  for (std::uint32_t i = length; i > 0; --i) {
    char* const at = memory + (i - 1) * block;
    Header* const h = reinterpret_cast<Header*>(at);
    h->size_class = c;
    FreeBlock* const b = reinterpret_cast<FreeBlock*>(at + kHeader);
    b->next = first;
    first = b;
  }
  *count = length;
  return first;
}

// The calling thread's free blocks. Constant-initialized and trivially
// destroyed, so that it can be used at any time of a thread's life; its
// blocks go back to the shared lists when the thread ends (Flusher).
struct Cache {
  FreeBlock* head[kClasses + 1];
  std::uint32_t count[kClasses + 1];
  bool flush_set;  // the Flusher of this thread is made
  bool ended;      // the thread is ending: blocks go straight to the shared lists
};
constinit thread_local Cache cache{};

void flush_cache() {
  for (std::size_t c = 1; c <= kClasses; ++c) {
    if (cache.head[c]) give_batch(c, cache.head[c], cache.count[c]);
    cache.head[c] = nullptr;
    cache.count[c] = 0;
  }
}

struct Flusher {
  int made = 0;
  ~Flusher() {
    cache.ended = true;
    flush_cache();
  }
};
thread_local Flusher flusher;

void* allocate_small(std::size_t c) {
  FreeBlock* block = cache.head[c];
  if (!block) {
    if (!cache.flush_set && !cache.ended) {
      // Making the Flusher may itself allocate (its registration): the
      // flag is set first.
      cache.flush_set = true;
      flusher.made = 1;
    }
    std::uint32_t count = 0;
    block = take_batch(c, &count);
    if (!block) return nullptr;
    if (cache.ended) {
      // Keep one block, give the rest back.
      if (count > 1) give_batch(c, block->next, count - 1);
      return block;
    }
    cache.head[c] = block;
    cache.count[c] = count;
  }
  cache.head[c] = block->next;
  --cache.count[c];
  return block;
}

void free_small(std::size_t c, FreeBlock* block) {
  if (cache.ended) {
    block->next = nullptr;
    give_batch(c, block, 1);
    return;
  }
  block->next = cache.head[c];
  cache.head[c] = block;
  const std::uint32_t length = batch_length(c);
  if (++cache.count[c] < 2 * length) return;
  // Too many kept: the first batch's length go back as one batch.
  FreeBlock* last = block;
  for (std::uint32_t i = 1; i < length; ++i) last = last->next;
  cache.head[c] = last->next;
  cache.count[c] -= length;
  last->next = nullptr;
  give_batch(c, block, length);
}

}  // namespace

void* allocate(std::size_t size) noexcept {
  if (size <= kLargestSmall) {
    const std::size_t c = size == 0 ? 1 : (size + kStep - 1) / kStep;
    return allocate_small(c);
  }
  if (size > SIZE_MAX - kHeader) return nullptr;
  char* const memory = static_cast<char*>(std::malloc(size + kHeader));
  if (!memory) return nullptr;
  Header* const h = reinterpret_cast<Header*>(memory);
  h->size_class = 0;
  return memory + kHeader;
}

void release(void* pointer) noexcept {
  if (!pointer) return;
  FreeBlock* const block = static_cast<FreeBlock*>(pointer);
  Header* const h = header_of(block);
  if (h->size_class == 0) {
    std::free(h);
    return;
  }
  free_small(static_cast<std::size_t>(h->size_class), block);
}

std::size_t usable_size(const void* pointer) noexcept {
  const Header* const h = reinterpret_cast<const Header*>(static_cast<const char*>(pointer) - kHeader);
  return static_cast<std::size_t>(h->size_class * kStep);
}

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

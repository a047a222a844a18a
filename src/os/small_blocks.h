// Windows only: the blocks behind the program's operator new and delete
// (small ones from per-thread caches, large ones from malloc), for the
// tests to reach directly. Safe from any thread; a block may be released
// on another thread than the one that took it.
#pragma once

#include <cstddef>

namespace kest::small_blocks {

// Sizes up to this come from the caches; larger ones from malloc.
inline constexpr std::size_t kLargestSmall = 2048;

// A block of at least `size` bytes, 16-byte aligned; null when the system
// has no memory left.
void* allocate(std::size_t size) noexcept;
// Gives back a block from allocate (null: nothing).
void release(void* pointer) noexcept;
// The bytes a small block holds (its size class); 0 for a large block.
std::size_t usable_size(const void* pointer) noexcept;

}  // namespace kest::small_blocks

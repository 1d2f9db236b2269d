// The allocator's side of the threads that call the module.
#pragma once
#include <cstddef>

namespace tolvex::alloc {

// Notes that a call of the module starts on the current thread. Where the process has touched new memory since the
// memory watch last read the memory left (the caller loaded data, say), the watch reads it afresh
// before the call's allocations have grown by a megabyte. When a thread that called (other than the main one) ends, the allocator hands back to
// the system the address space it keeps for reuse: a thread leaves its memory behind when it ends,
// and a process whose threads come and go would otherwise keep a share of address space for every
// thread that ever called at once.
void note_call() noexcept;

// A buffer of this size or more has a segment of the allocator to itself.
inline constexpr std::size_t kOwnSegment = std::size_t{16} << 20;

// Gives back the address space of the allocator's segments that no thread owns any more (those of
// threads that ended) and that nothing lives in. Freed by another thread after the thread that
// allocated it ended (a result that outlived the thread that called), a buffer's segment stays
// reserved until such a collection; call it after freeing a buffer of kOwnSegment bytes or more
// (the collection costs little next to such a buffer).
void release_abandoned() noexcept;

}  // namespace tolvex::alloc

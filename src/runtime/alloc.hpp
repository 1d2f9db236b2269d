// The allocator's side of the threads that call the module.
#pragma once

namespace tolvex::alloc {

// Notes that the current thread calls the module. When such a thread (other than the main one) ends,
// the allocator hands back to the system the address space it keeps for reuse: a thread leaves its
// memory behind when it ends, and a process whose threads come and go would otherwise keep a share
// of address space for every thread that ever called at once.
void note_calling_thread() noexcept;

}  // namespace tolvex::alloc

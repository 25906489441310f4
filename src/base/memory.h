#pragma once

namespace base {

// Gives the allocator's free pages back to the system. Tearing down a
// tunnel frees tables of thousands of learnt addresses and routes; without
// this the allocator keeps their pages for the process's life.
void releaseFreeMemory();

}  // namespace base

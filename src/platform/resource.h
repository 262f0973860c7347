// Process resource limits. The honeypot holds up to 1000 connections plus two listening sockets
// per port at once, which is more than the common default of 1024 open descriptors; running
// out of descriptors must never be how it fails.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mirelock::platform {

// Raises the soft limit on open descriptors as far as the hard limit allows (where the hard
// limit is unlimited, to the largest value the system accepts). Never lowers it. Returns the
// soft limit in force afterwards; fails only when the limit cannot be read. Safe to call more
// than once, from any thread.
core::Result<std::uint64_t> RaiseOpenFileLimit();

// The soft limit on open descriptors now in force.
core::Result<std::uint64_t> OpenFileLimit();

// Caps the number of heaps the allocator keeps for this process's threads. The agent's task
// threads sleep most of the time, yet each one that allocates would hold a heap of its own with
// its pages and free lists resident. Call it before the threads start; no effect where the
// allocator has no such heaps.
void LimitAllocatorArenas(int arenas);

}  // namespace mirelock::platform

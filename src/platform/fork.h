// Telling a forked child from its parent. After fork() the child holds only
// the thread that forked: whatever other threads owned (a lock, a task in
// progress, the workers themselves) is gone for good, so state they may have
// touched is made afresh in the child rather than trusted.
#pragma once

#include <cstdint>

namespace plom::platform {

// Changes in a child process right after each fork(), and never otherwise:
// state made under one value belongs to the process that made it. Cheap
// enough to ask on every call. Always 0 where processes are not forked.
uint64_t fork_generation();

}  // namespace plom::platform

// Handing free heap pages back to the system.
#pragma once

#include <malloc.h>

// mimalloc's "free what you can now", when the program is linked with it (a weak reference: null
// with glibc's allocator).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace tollmark {

// Hands the free pages of the calling thread's heap back to the system. mimalloc keeps a heap
// per thread, so every thread does this for itself; glibc's trim covers every arena.
inline void release_free_memory() {
    if (mi_collect != nullptr) {
        mi_collect(true);
    } else {
        malloc_trim(0);
    }
}

}  // namespace tollmark

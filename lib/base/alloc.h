// Allocation entry points of the library.
//
// Every allocation in libmox goes through these three functions so that the
// tests can make the k-th allocation fail and check each clean-up path.  The
// library's own definitions (alloc.cpp) are weak and simply forward to the C
// allocator; memory from them is released with free(), by the library and by
// callers alike.
#ifndef MOX_ALLOC_H
#define MOX_ALLOC_H

#include <cstddef>
#include <cstdlib>

extern "C" {

void *mox_alloc(size_t size);
void *mox_alloc_zeroed(size_t count, size_t size);
void *mox_realloc(void *block, size_t size);

} // extern "C"

namespace mox_internal {

// Frees a block and sets its pointer to NULL.  The call to free() is saved
// for a pointer that holds nothing, as most optional fields of a part do.
template <typename T> inline void release(T *&block)
{
    if (block != nullptr) {
        std::free(block);
        block = nullptr;
    }
}

} // namespace mox_internal

#endif

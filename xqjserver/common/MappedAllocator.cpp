/*
 * Takes blocks as private anonymous mappings and returns them by the byte count they were mapped
 * with.
 */
#include "xqjserver/common/MappedAllocator.h"

#include <sys/mman.h>

namespace xqj::mapped
{

void* mapBlock(std::size_t bytes)
{
    void* const block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    return block;
}

void unmapBlock(void* block, std::size_t bytes) noexcept
{
    (void)::munmap(block, bytes);
}

} // namespace xqj::mapped

#pragma once

#include "xqjserver/common/SanitizerHeap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace xqj
{

// Maps a block of its own for every allocation of 128 KiB and more, and hands it back to the
// system when it is freed; smaller ones come from the heap. For the buffers of a command of up
// to a megabyte (its datagrams joined, its text decompressed and parsed): glibc raises its
// threshold for mapped blocks to the largest mapped block freed through it, after which the next
// huge command's megabytes would come from a worker's arena and stay in its free top, which no
// release of the heap reaches. Blocks of our own leave the heap's settings as the host has them.
//
// In sanitizer builds every block comes from the sanitizer's heap, which checks its bounds.
namespace mapped
{
constexpr std::size_t MAP_FROM_BYTES = 128 * 1024;
// The pages of a block of that many bytes; throws std::bad_alloc when the system gives none.
[[nodiscard]] void* mapBlock(std::size_t bytes);
void unmapBlock(void* block, std::size_t bytes) noexcept;
} // namespace mapped

template <typename T> class MappedAllocator
{
public:
    using value_type = T;

    MappedAllocator() noexcept = default;
    template <typename U> MappedAllocator(const MappedAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t count)
    {
        if (!mapped(count))
            return std::allocator<T>().allocate(count);
        return static_cast<T*>(mapped::mapBlock(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept
    {
        if (!mapped(count))
            std::allocator<T>().deallocate(block, count);
        else
            mapped::unmapBlock(block, count * sizeof(T));
    }

    friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }

private:
    static bool mapped(std::size_t count)
    {
#if defined(XQJ_SANITIZER_HEAP)
        (void)count;
        return false;
#else
        // A count too large for the bytes to be counted goes to the heap, which refuses it.
        return count >= mapped::MAP_FROM_BYTES / sizeof(T) && count <= SIZE_MAX / sizeof(T);
#endif
    }
};

using MappedBytes = std::vector<uint8_t, MappedAllocator<uint8_t>>;
using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

} // namespace xqj

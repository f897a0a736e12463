#pragma once

// XQJ_SANITIZER_HEAP: built with AddressSanitizer or ThreadSanitizer, whose allocator serves every
// malloc and new in place of the system's heap: glibc's figures of it (mallinfo2) stay at zero and
// malloc_trim has nothing to hand back. The sanitizer's own figures (__sanitizer_get_heap_size,
// __sanitizer_get_current_allocated_bytes) tell what its heap holds and uses.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XQJ_SANITIZER_HEAP 1
#endif
#endif
#if (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)) && !defined(XQJ_SANITIZER_HEAP)
#define XQJ_SANITIZER_HEAP 1
#endif

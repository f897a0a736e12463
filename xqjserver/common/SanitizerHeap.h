#pragma once

// XQJ_SANITIZER_HEAP: built with AddressSanitizer, whose allocator serves every malloc and new
// in place of the system's heap.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XQJ_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(XQJ_SANITIZER_HEAP)
#define XQJ_SANITIZER_HEAP 1
#endif

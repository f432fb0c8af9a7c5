// The engine tests' own operator new (allocation_hook.cpp): per thread, it can
// fail every allocation or count the bytes asked for.
#pragma once

#include <cstddef>

namespace korvane::test {

// AddressSanitizer owns operator new, and pairs its own allocations with its
// own delete: there the hook is left out and these do nothing.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool allocation_hook = false;
#else
inline constexpr bool allocation_hook = true;
#endif

// While one lives, every allocation on its thread throws std::bad_alloc.
struct FailAllocations {
    FailAllocations();
    ~FailAllocations();
};

// The bytes operator new was asked for on its thread while it lives.
struct CountAllocations {
    CountAllocations();
    ~CountAllocations();
    std::size_t bytes() const;
};

}  // namespace korvane::test

#include "allocation_hook.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_fail = false;
thread_local std::size_t* t_count = nullptr;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Kept out of line, so the compiler does not pair malloc() and free() with new and delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (!t_fail) {
        if (t_count) *t_count += n;
        if (void* p = std::malloc(n ? n : 1)) return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace korvane::test {

FailAllocations::FailAllocations() { t_fail = true; }
FailAllocations::~FailAllocations() { t_fail = false; }

namespace {
thread_local std::size_t t_counted = 0;
}  // namespace

CountAllocations::CountAllocations() {
    t_counted = 0;
    t_count = &t_counted;
}
CountAllocations::~CountAllocations() { t_count = nullptr; }
std::size_t CountAllocations::bytes() const { return t_counted; }

}  // namespace korvane::test

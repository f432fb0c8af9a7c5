#include "module/capi/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "module/capi/ref.hpp"
#include "engine/runtime.hpp"

namespace korvane::py {

std::atomic<bool> detail::deferred_waiting{false};

namespace {

// The exit gate and the deliveries under way, in one word, so that a delivery
// counting itself in and the gate closing cannot pass each other: whichever
// comes first is seen by the other.
constexpr std::uint64_t gate_closed_bit = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> g_exit{0};
// How long the exit hook waits for deliveries under way: one that blocks for
// longer is left to the interpreter's end rather than hold the exit. Long
// enough for one that a busy machine stalls: cut off mid-write it may hold
// a stream that finalization must flush.
constexpr auto exit_wait = std::chrono::seconds(5);

// This thread's share of the count (deliveries nest).
thread_local std::uint64_t t_deliveries = 0;

// The deliveries other threads of the parent had under way never end in a
// child: only the forking thread's own go on there.
void reset_deliveries_in_child() noexcept {
    std::uint64_t gate = g_exit.load(std::memory_order_relaxed) & gate_closed_bit;
    g_exit.store(gate | t_deliveries, std::memory_order_relaxed);
}
[[maybe_unused]] const int deliveries_reset_registered = pthread_atfork(nullptr, nullptr, reset_deliveries_in_child);

bool enter_delivery() noexcept {
    if (g_exit.fetch_add(1, std::memory_order_acq_rel) & gate_closed_bit || Py_IsFinalizing()) {
        g_exit.fetch_sub(1, std::memory_order_release);
        return false;
    }
    ++t_deliveries;
    return true;
}

void leave_delivery() noexcept {
    --t_deliveries;
    g_exit.fetch_sub(1, std::memory_order_release);
}

struct Deferred {
    std::mutex mutex;
    std::vector<PyObject*> objects;
};
std::atomic<Deferred*> g_deferred{nullptr};

// A parent's worker may have been queueing at fork(): the child starts an
// empty queue under a fresh lock, and leaks what the old one held.
void reset_deferred_in_child() noexcept {
    Deferred* d = g_deferred.load(std::memory_order_relaxed);
    if (!d) return;
    std::construct_at(&d->mutex);
    std::construct_at(&d->objects);
    detail::deferred_waiting.store(false, std::memory_order_relaxed);
}

// Leaked on purpose: workers may still queue into it while the process exits.
Deferred& deferred() {
    static auto* d = [] {
        auto* made = new Deferred;
        g_deferred.store(made, std::memory_order_relaxed);
        pthread_atfork(nullptr, nullptr, reset_deferred_in_child);
        return made;
    }();
    return *d;
}

}  // namespace

bool finalizing() noexcept {
    return (g_exit.load(std::memory_order_acquire) & gate_closed_bit) || Py_IsFinalizing();
}

void close_exit_gate() noexcept {
    // Not this thread's own: they wait for this hook to return.
    auto others = [](std::uint64_t word) { return (word & ~gate_closed_bit) > t_deliveries; };
    if (others(g_exit.fetch_or(gate_closed_bit, std::memory_order_acq_rel))) {
        // Detached, so a worker under way can take the interpreter and end;
        // polled, since nothing here may be a lock a forked child inherits.
        PyThreadState* self = PyEval_SaveThread();
        const auto give_up = std::chrono::steady_clock::now() + exit_wait;
        auto pause = std::chrono::microseconds(20);
        while (others(g_exit.load(std::memory_order_acquire)) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
        }
        PyEval_RestoreThread(self);
    }
    // The last chance: once closed, queued releases are leaked.
    drain_deferred_decrefs();
}

namespace {

// A runtime worker keeps the thread state its first attach of a busy stretch
// made, instead of making and freeing one (with its frame stack) at every
// delivery, and frees it once the worker goes idle: on the free-threaded build
// another thread's last release of an object the state made waits in it until
// its thread runs Python again, which an idle worker does not, or until the
// state is gone, after which the releasing thread frees the object itself.
// The pin is one extra count of the state. Only runtime threads, which nobody
// joins: freeing the state needs the interpreter, so a thread that joined
// this one while attached would deadlock.
struct Pinned {
    bool held = false;

    void release() noexcept {
        if (!std::exchange(held, false)) return;
        // Past the gate the interpreter frees every thread state itself.
        if (!enter_delivery()) return;
        PyGILState_STATE s = PyGILState_Ensure();
        PyGILState_Release(PyGILState_LOCKED);  // the extra count: stays attached
        PyGILState_Release(s);                  // the last one: deletes the state
        leave_delivery();
    }
    ~Pinned() { release(); }
};
thread_local Pinned pinned;

void release_pinned() noexcept { pinned.release(); }

}  // namespace

Attached::Attached() noexcept {
    if (!enter_delivery()) return;
    generation_ = runtime::fork_generation();
    const bool fresh = !pinned.held && runtime::on_worker() && PyGILState_GetThisThreadState() == nullptr;
    state_ = PyGILState_Ensure();
    ok_ = true;
    if (fresh && runtime::when_idle(release_pinned)) {
        (void)PyGILState_Ensure();  // only counts: the thread is attached already
        pinned.held = true;
    }
    if (detail::deferred_waiting.load(std::memory_order_relaxed)) drain_deferred_decrefs();
}

Attached::~Attached() {
    if (!ok_) return;
    PyGILState_Release(state_);
    leave_delivery();
    // What it ran forked, and this is the child's copy of a runtime thread:
    // it ends here, as a Python thread whose function returns in a child
    // ends, leaving the interpreter to the child's other threads.
    if (generation_ != runtime::fork_generation() && runtime::on_worker()) [[unlikely]] {
        if (PyThreadState_GetUnchecked()) (void)PyEval_SaveThread();
        runtime::end_copied_thread();
    }
}

void SendRef::reset() noexcept {
    PyObject* p = std::exchange(p_, nullptr);
    if (!p) return;
    if (PyThreadState_GetUnchecked() != nullptr) {
        Py_DECREF(p);
        return;
    }
    if (finalizing()) return;  // leaked: nothing may run Python any more
    auto& d = deferred();
    std::lock_guard lock(d.mutex);
    try {
        d.objects.push_back(p);
    } catch (const std::bad_alloc&) {
        return;  // leaked rather than released without the interpreter
    }
    detail::deferred_waiting.store(true, std::memory_order_relaxed);
}

void drain_deferred_decrefs() noexcept {
    auto& d = deferred();
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(d.mutex);
        detail::deferred_waiting.store(false, std::memory_order_relaxed);
        if (d.objects.empty()) return;
        objects.swap(d.objects);
    }
    for (PyObject* p : objects) Py_DECREF(p);
}

}  // namespace korvane::py

#include "engine/async/task.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace korvane {

SerialError panic_error() { return SerialError::io("the operation panicked"); }

namespace detail {

namespace {
std::atomic<TaskBase*> orphans{nullptr};
}  // namespace

void TaskBase::start() noexcept {
    state_.store(scheduled, std::memory_order_release);
    post();
}

void TaskBase::start_here() noexcept {
    state_.store(scheduled, std::memory_order_release);
    run();
}

bool TaskBase::start_parked(LocalWaits& waits) noexcept {
    state_.store(running | parked, std::memory_order_release);
    return poll_here(waits);
}

bool TaskBase::poll_parked(LocalWaits& waits) noexcept {
    std::uint32_t s = parked;
    if (!state_.compare_exchange_strong(s, parked | running, std::memory_order_acq_rel)) return false;
    return poll_here(waits);
}

// As run's poll, on the parking side: a wake or an abort during it hands the
// task to the scheduler afterwards.
bool TaskBase::poll_here(LocalWaits& waits) noexcept {
    end_orphaned_tasks();
    Waker waker(shared_from_this());
    Context cx(waker, &waits);
    if (poll_body(cx)) {
        finish();
        return false;
    }
    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (s & aborted) {
            finish();
            return false;
        }
        std::uint32_t next = (s & notified) ? ((s & ~(running | notified | parked)) | scheduled) : (s & ~running);
        if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (next & scheduled) {
                post();
                return false;
            }
            return true;
        }
    }
}

void TaskBase::post() noexcept {
    try {
        scheduler_.post([self = shared_from_this()] { self->run(); });
    } catch (...) {
        // Out of memory for the job: nothing will run the task, and it cannot
        // be dropped here, perhaps under a primitive's lock that its future's
        // guards take. It stays marked scheduled, so no wake or abort posts
        // it again, until end_orphans ends it.
        orphan_self_ = shared_from_this();
        TaskBase* head = orphans.load(std::memory_order_relaxed);
        do orphan_next_ = head;
        while (!orphans.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
        orphaned_tasks.store(true, std::memory_order_release);
    }
}

void TaskBase::end_orphans() noexcept {
    orphaned_tasks.store(false, std::memory_order_relaxed);
    TaskBase* t = orphans.exchange(nullptr, std::memory_order_acquire);
    while (t) {
        TaskBase* next = t->orphan_next_;
        auto self = std::move(t->orphan_self_);
        // A look may have taken it meanwhile: then it is that thread's.
        auto s = t->state_.load(std::memory_order_acquire);
        if (t->claim_scheduled(s)) t->finish();
        t = next;
    }
}

void TaskBase::wake() noexcept {
    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (s & (complete | scheduled | notified)) return;
        std::uint32_t next = (s & running) ? (s | notified) : (s | scheduled);
        if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (!(s & running)) post();
            return;
        }
    }
}

void TaskBase::abort() noexcept {
    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (s & (complete | aborted)) return;
        std::uint32_t next = s | aborted;
        bool idle = !(s & (running | scheduled));
        if (idle) next |= scheduled;
        if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (idle) post();
            return;
        }
    }
}

void TaskBase::finish() noexcept {
    drop_body();
    state_.store(complete, std::memory_order_release);
}

bool TaskBase::claim_scheduled(std::uint32_t& s) noexcept {
    for (;;) {
        if ((s & complete) || !(s & scheduled) || (s & running)) return false;
        std::uint32_t next = (s & ~(scheduled | parked)) | running;
        if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            s = next;
            return true;
        }
    }
}

void TaskBase::run() noexcept {
    end_orphaned_tasks();
    auto s = state_.load(std::memory_order_acquire);
    // Not queued any more: a look took this poll and ran it itself.
    if (!claim_scheduled(s)) return;
    if (s & aborted) return finish();
    poll_running();
}

bool TaskBase::take_parked() noexcept {
    std::uint32_t s = parked;
    if (!state_.compare_exchange_strong(s, running, std::memory_order_acq_rel)) return false;
    end_orphaned_tasks();
    poll_running();
    return true;
}

bool TaskBase::run_queued() noexcept {
    auto s = state_.load(std::memory_order_acquire);
    if (!claim_scheduled(s)) return false;
    end_orphaned_tasks();
    if (s & aborted)
        finish();
    else
        poll_running();
    return true;
}

void TaskBase::end_overdue() noexcept {
    using namespace std::chrono;
    const auto give_up = steady_clock::now() + seconds(5);
    for (unsigned spins = 0;; ++spins) {
        end_orphaned_tasks();
        auto s = state_.load(std::memory_order_acquire);
        if (s & complete) return;
        if (!(s & running)) {
            // Parked, queued, or the runtime's and waiting: polled here, as
            // its scheduler would.
            if (s & scheduled) {
                if (!claim_scheduled(s)) continue;
            } else if (!state_.compare_exchange_weak(s, (s & ~parked) | running, std::memory_order_acq_rel)) {
                continue;
            }
            if (s & aborted) return finish();
            poll_running();
            return;
        }
        // Another thread's poll under way: it runs no user code before the
        // outcome is in, so this wait is short.
        if (settled() || steady_clock::now() >= give_up) return;
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(microseconds(50));
    }
}

void TaskBase::poll_running() noexcept {
    Waker waker(shared_from_this());
    Context cx(waker);
    if (poll_body(cx)) return finish();

    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (s & aborted) return finish();
        std::uint32_t next = (s & notified) ? ((s & ~(running | notified)) | scheduled) : (s & ~running);
        if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (next & scheduled) post();
            return;
        }
    }
}

}  // namespace detail
}  // namespace korvane

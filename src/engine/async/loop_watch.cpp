#include "engine/async/loop_watch.hpp"

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "engine/runtime.hpp"

namespace korvane {

namespace {

static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP,
              "readiness bits are reported as they are registered");

// Every live watch, so that a closing descriptor leaves them all. Never
// freed: a port may close during the interpreter's exit.
std::mutex& registry_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<LoopWatch*>& registry() {
    static auto* r = new std::vector<LoopWatch*>;
    return *r;
}

// steady_clock is CLOCK_MONOTONIC, which the timer descriptor counts in.
itimerspec expiry_at(Instant at) noexcept {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (ns <= 0) ns = 1;  // zero would disarm it
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return spec;
}

constexpr std::size_t min_events = 64;

// How late a loop may be meeting a deadline before a worker takes over. A
// loop that keeps time meets its own within a millisecond or so, but an idle
// machine can wake both timers some milliseconds late, and the loop should
// still win that race.
constexpr auto backstop_grace = std::chrono::milliseconds(25);

}  // namespace

// The backstop's timer descriptor on the runtime's reactor, shared with its
// read handler, which may run after the watch is gone.
struct LoopWatch::Backstop {
    std::mutex mutex;
    const int fd;
    std::unique_ptr<asio::posix::stream_descriptor> sd;  // owns fd
    std::weak_ptr<LoopWatch> watch;
    std::uint64_t expirations = 0;
    bool gone = false;

    explicit Backstop(int tfd) noexcept : fd(tfd) {}

    // A read is speculative: an expiry before it was queued is not lost.
    // With the mutex held.
    static void read(const std::shared_ptr<Backstop>& self) {
        self->sd->async_read_some(asio::buffer(&self->expirations, sizeof self->expirations),
                                  [self](const std::error_code& ec, std::size_t) {
                                      if (runtime::is_cancelled_wait(ec) || runtime::forked()) return;
                                      std::shared_ptr<LoopWatch> watch;
                                      {
                                          std::lock_guard g(self->mutex);
                                          if (self->gone) return;
                                          watch = self->watch.lock();
                                      }
                                      if (!watch) return;
                                      watch->take_overdue();
                                      std::lock_guard g(self->mutex);
                                      if (self->gone) return;
                                      try {
                                          read(self);
                                      } catch (...) {
                                          // Unwatched from now on: the loop's own timer still serves.
                                      }
                                  });
    }
};

std::shared_ptr<LoopWatch> LoopWatch::create() {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return nullptr;
    std::shared_ptr<LoopWatch> watch;
    try {
        watch.reset(new LoopWatch(epfd));
    } catch (...) {
        ::close(epfd);
        return nullptr;
    }
    try {
        std::lock_guard r(registry_mutex());
        registry().push_back(watch.get());
    } catch (...) {
        return nullptr;
    }
    return watch;
}

LoopWatch::LoopWatch(int epfd) noexcept : epfd_(epfd) {}

LoopWatch::~LoopWatch() {
    // In a forked child the registry may be locked by a thread left behind.
    if (!runtime::forked()) {
        std::lock_guard r(registry_mutex());
        auto& all = registry();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    if (timerfd_ >= 0) ::close(timerfd_);
    ::close(epfd_);
    if (backstop_) {
        // A child leaves the parent's reactor registration alone.
        if (runtime::forked()) {
            runtime::leak_in_child(std::move(backstop_));
            return;
        }
        std::lock_guard g(backstop_->mutex);
        backstop_->gone = true;
        std::error_code ec;
        backstop_->sd->close(ec);
    }
}

LoopWatch::Watched* LoopWatch::find(int fd) noexcept {
    auto it = watched_.find(fd);
    return it == watched_.end() ? nullptr : &it->second;
}

bool LoopWatch::update(int fd, Watched& w) noexcept {
    unsigned want = 0;
    for (auto& p : w.parked) want |= static_cast<unsigned short>(p.events);
    // Left registered while idle: the next operation most likely waits for
    // the same. Readiness nobody waits for drops it (see ready).
    if (want == 0 || want == w.interest) return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd_, w.interest ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    w.interest = want;
    return true;
}

void LoopWatch::drop(int fd) noexcept {
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    if (it->second.interest) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(it);
}

void LoopWatch::purge(Watched& w, std::vector<TaskPtr>& gone) {
    auto& list = w.parked;
    for (auto it = list.begin(); it != list.end();) {
        if (it->task->is_parked()) {
            ++it;
        } else {
            if (it->deadline) erase_timer(*it->deadline, it->task.get(), gone);
            gone.push_back(std::move(it->task));
            it = list.erase(it);
        }
    }
}

LoopWatch::Timers::iterator LoopWatch::timer_of(Instant at, const detail::TaskBase* task) noexcept {
    auto [first, last] = timers_.equal_range(at);
    for (auto it = first; it != last; ++it)
        if (it->second.task.get() == task) return it;
    return timers_.end();
}

bool LoopWatch::make_backstop() noexcept {
    auto rt = runtime::runtime();
    if (!rt) return false;
    int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) return false;
    std::shared_ptr<Backstop> made;
    try {
        made = std::make_shared<Backstop>(tfd);
        made->sd = std::make_unique<asio::posix::stream_descriptor>((*rt)->io(), tfd);
    } catch (...) {
        ::close(tfd);  // not taken by a descriptor object yet
        return false;
    }
    made->watch = weak_from_this();
    try {
        std::lock_guard g(made->mutex);
        Backstop::read(made);
    } catch (...) {
        std::error_code ec;
        made->sd->close(ec);
        return false;
    }
    backstop_ = std::move(made);
    return true;
}

bool LoopWatch::add_timer(Instant at, const TaskPtr& task, int fd) noexcept {
    if (!backstop_ && !make_backstop()) return false;
    if (timerfd_ < 0) {
        int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (tfd < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = tfd;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, tfd, &ev) != 0) {
            ::close(tfd);
            return false;
        }
        timerfd_ = tfd;
    }
    try {
        timers_.emplace(at, Timed{task, fd});
    } catch (...) {
        return false;
    }
    task->set_parked_until(at);
    if (!armed_ || at < *armed_) rearm();
    if (!backstop_at_ || at + backstop_grace < *backstop_at_) arm_backstop(at + backstop_grace);
    return true;
}

// The task keeps the deadline it was parked with: whoever has it now, a look
// must still know when it is due.
void LoopWatch::erase_timer(Instant at, const detail::TaskBase* task, std::vector<TaskPtr>& gone) noexcept {
    auto it = timer_of(at, task);
    if (it == timers_.end()) return;
    try {
        gone.push_back(std::move(it->second.task));
    } catch (...) {
        // Freed under the lock would risk a port's close here: leaked.
        new TaskPtr(std::move(it->second.task));
    }
    timers_.erase(it);
}

void LoopWatch::rearm() noexcept {
    // Never disarmed nor pushed later: a timer left early only costs the
    // loop one wake that finds nothing due, where each change is a call.
    if (timerfd_ < 0 || timers_.empty()) return;
    const Instant at = timers_.begin()->first;
    if (armed_ && *armed_ <= at) return;
    itimerspec spec = expiry_at(at);
    if (::timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) armed_ = at;
}

void LoopWatch::arm_backstop(std::optional<Instant> at) noexcept {
    if (!backstop_) return;
    itimerspec spec = at ? expiry_at(*at) : itimerspec{};
    if (::timerfd_settime(backstop_->fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) backstop_at_ = at;
}

void LoopWatch::rearm_backstop(Instant now) noexcept {
    if (!backstop_) return;
    std::optional<Instant> want;
    if (!timers_.empty()) want = timers_.begin()->first + backstop_grace;
    if (want == backstop_at_) return;
    if (want && (!backstop_at_ || *want < *backstop_at_)) return arm_backstop(want);
    // Later, or not wanted: pushed on only once it is near, so a loop whose
    // deadlines keep moving costs one call per deadline met, not per wake.
    // One left stale costs a worker a wake that finds nothing overdue.
    if (backstop_at_ && *backstop_at_ - now > 2 * backstop_grace) return;
    arm_backstop(want);
}

void LoopWatch::park(const TaskHandle& handle, const LocalWaits& waits) {
    const auto& task = handle.task();
    if (!task) return;
    const auto& wanted = waits.wanted();
    const auto deadline = waits.deadline();
    // Waiting on wakers alone (a lock, a notify): it is the runtime's when woken.
    if (wanted.empty() && !deadline) return task->settle();
    if (wanted.size() > 1 || waits.paced()) return task->unpark();
    const int fd = wanted.empty() ? -1 : wanted[0].fd;
    const short events = wanted.empty() ? 0 : wanted[0].events;
    // What leaves the table is freed after the unlock: a task's last
    // reference may be here, and freeing its future may close a port.
    std::vector<TaskPtr> gone;
    bool refused = false;
    {
        std::lock_guard g(mutex_);
        if (released_ || !task->is_parked()) {
            refused = true;
        } else if (fd < 0) {
            refused = !add_timer(*deadline, task, -1);
        } else {
            Watched* w = find(fd);
            if (!w) w = &watched_.try_emplace(fd).first->second;
            purge(*w, gone);
            auto& list = w->parked;
            list.push_back(Parked{task, events, std::nullopt});
            if (!update(fd, *w) || (deadline && !add_timer(*deadline, task, fd))) {
                gone.push_back(std::move(list.back().task));
                list.pop_back();
                if (w->interest == 0 && list.empty()) drop(fd);
                refused = true;
            } else {
                list.back().deadline = deadline;
            }
        }
    }
    if (refused) task->unpark();
}

void LoopWatch::ready() {
    if (runtime::forked() || in_ready_) return;
    in_ready_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{in_ready_};

    std::size_t room;
    {
        std::lock_guard g(mutex_);
        room = std::max(min_events, watched_.size() + 1);
    }
    if (events_.size() < room) events_.resize(room);
    int n;
    do n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) n = 0;

    std::vector<Due> due = std::move(due_);
    due.clear();
    // Descriptors that fired, and whether some operation waited for what came.
    std::vector<std::pair<int, bool>> fired;
    fired.reserve(static_cast<std::size_t>(n));
    bool timer_fired = false;
    {
        std::lock_guard g(mutex_);
        for (int i = 0; i < n; ++i) {
            const int fd = events_[i].data.fd;
            const unsigned revents = events_[i].events;
            if (fd == timerfd_ && timerfd_ >= 0) {
                timer_fired = true;
                continue;
            }
            Watched* w = find(fd);
            if (!w) continue;
            bool taken = false;
            for (auto& p : w->parked) {
                if (!((static_cast<unsigned short>(p.events) | EPOLLERR | EPOLLHUP) & revents)) continue;
                due.push_back(Due{p.task, fd, revents, p.deadline});
                taken = true;
            }
            fired.emplace_back(fd, taken);
        }
        if (timer_fired) {
            std::uint64_t expirations;
            (void)!::read(timerfd_, &expirations, sizeof expirations);
            armed_.reset();  // a read expiry leaves it disarmed
        }
        // Whatever fired, what is overdue goes now: a busy loop may come late.
        const Instant now = Clock::now();
        for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it)
            due.push_back(Due{it->second.task, it->second.fd, 0, it->first});
    }

    for (auto& d : due) {
        waits_.reset();
        if (d.fd >= 0 && d.revents) waits_.saw(d.fd, static_cast<short>(d.revents));
        if (!d.task->poll_parked(waits_)) {
            // Due by its timer, but handed to the runtime since it parked
            // here (a look from another thread): its deadline is still kept
            // here, whether or not a worker is free to see it.
            if (!d.revents) d.task->end_overdue();
            continue;
        }
        const auto& wanted = waits_.wanted();
        // A hang-up is reported whatever the interest: a poll that still
        // waits after one goes to the runtime rather than spin the loop.
        const bool hung = d.revents & (EPOLLERR | EPOLLHUP);
        const bool same = d.fd >= 0 ? (wanted.size() == 1 && wanted[0].fd == d.fd)
                                    : (wanted.empty() && waits_.deadline());
        if (!hung && same && !waits_.paced()) {
            d.keep = true;
            d.events = d.fd >= 0 ? wanted[0].events : 0;
            d.deadline = waits_.deadline();
        } else {
            d.task->unpark();
        }
    }
    waits_.reset();

    std::vector<TaskPtr> gone;
    std::vector<TaskPtr> handed;
    {
        std::lock_guard g(mutex_);
        for (auto& d : due) {
            // Where it is listed: a descriptor's entry, or its deadline alone.
            Parked* entry = nullptr;
            Watched* w = nullptr;
            bool listed;
            if (d.fd >= 0) {
                w = find(d.fd);
                if (w)
                    for (auto& p : w->parked)
                        if (p.task == d.task) entry = &p;
                listed = entry != nullptr;
            } else {
                listed = d.old_deadline && timer_of(*d.old_deadline, d.task.get()) != timers_.end();
            }
            if (!listed) {
                // Forgotten meanwhile (the port closed and its close woke
                // it), or taken out by another entry of the same task.
                if (d.keep) handed.push_back(d.task);
                continue;
            }
            const std::optional<Instant> old = entry ? entry->deadline : d.old_deadline;
            // Its old timer is gone when a worker took the task meanwhile.
            if (d.keep && (d.deadline != old || (old && timer_of(*old, d.task.get()) == timers_.end()))) {
                if (old) erase_timer(*old, d.task.get(), gone);
                // Parked again with none: the looks have none to keep.
                if (!d.deadline) d.task->set_parked_until(std::nullopt);
                if (d.deadline && !add_timer(*d.deadline, d.task, d.fd)) {
                    d.keep = false;
                    handed.push_back(d.task);
                    d.deadline.reset();
                }
                if (entry) entry->deadline = d.deadline;
                if (!entry && !d.deadline) d.keep = false;
            }
            if (d.keep) {
                if (entry) entry->events = d.events;
                continue;
            }
            if (entry) {
                if (entry->deadline) erase_timer(*entry->deadline, d.task.get(), gone);
                gone.push_back(std::move(entry->task));
                w->parked.erase(w->parked.begin() + (entry - w->parked.data()));
            } else if (old) {
                erase_timer(*old, d.task.get(), gone);
            }
        }
        for (auto& [fd, taken] : fired) {
            Watched* w = find(fd);
            if (!w) continue;
            purge(*w, gone);
            // Readiness nobody waited for: the registration goes, or the loop
            // would report the level again at once.
            if (w->parked.empty() && !taken) {
                drop(fd);
            } else if (!update(fd, *w)) {
                for (auto& p : w->parked) {
                    handed.push_back(p.task);
                    if (p.deadline) erase_timer(*p.deadline, p.task.get(), gone);
                    gone.push_back(std::move(p.task));
                }
                w->parked.clear();
                drop(fd);
            }
        }
        rearm();
        rearm_backstop(Clock::now());
    }
    for (auto& t : handed) t->unpark();
    due.clear();
    due_ = std::move(due);
}

bool LoopWatch::overdue() const {
    std::lock_guard g(mutex_);
    return !timers_.empty() && timers_.begin()->first <= Clock::now();
}

void LoopWatch::take_overdue() noexcept {
    if (runtime::forked()) return;
    std::vector<TaskPtr> late;
    {
        std::lock_guard g(mutex_);
        backstop_at_.reset();  // a read expiry leaves it disarmed
        const Instant now = Clock::now();
        try {
            // Their deadlines stay set until polled: a look meanwhile must
            // still know they are due.
            for (auto it = timers_.begin(); it != timers_.end() && it->first <= now;) {
                late.push_back(std::move(it->second.task));
                it = timers_.erase(it);
            }
        } catch (...) {
            // Out of memory: the rest wait for the loop, or the next expiry.
        }
        rearm_backstop(now);
    }
    // Polled here, as the runtime polls any task; one the loop's thread has
    // meanwhile is left to it. All are polled before any delivers: a
    // delivery may wait for the interpreter, and the ports of those not yet
    // polled go on filling. Freed after the unlock: a task's last reference
    // may be here.
    runtime::CompletionBatch batch;
    for (auto& t : late) {
        if (runtime::forked()) break;
        (void)t->take_parked();
    }
}

void LoopWatch::run_overdue() {
    if (runtime::forked() || in_ready_ || !overdue()) return;
    ready();
}

void LoopWatch::release() noexcept {
    if (runtime::forked()) return;
    std::unordered_map<int, Watched> all;
    Timers timers;
    {
        std::lock_guard g(mutex_);
        released_ = true;
        all.swap(watched_);
        timers.swap(timers_);
        rearm();
    }
    for (auto& [fd, w] : all)
        for (auto& p : w.parked) p.task->unpark();
    for (auto& [at, t] : timers) t.task->unpark();
}

bool LoopWatch::released() const {
    std::lock_guard g(mutex_);
    return released_;
}

void LoopWatch::forget(int fd) noexcept {
    std::vector<Watched> taken;
    std::vector<TaskPtr> gone;
    std::lock_guard r(registry_mutex());
    for (LoopWatch* watch : registry()) {
        std::lock_guard g(watch->mutex_);
        auto it = watch->watched_.find(fd);
        if (it == watch->watched_.end()) continue;
        Watched& w = it->second;
        for (auto& p : w.parked) {
            p.task->unpark();
            if (p.deadline) watch->erase_timer(*p.deadline, p.task.get(), gone);
        }
        if (w.interest) (void)::epoll_ctl(watch->epfd_, EPOLL_CTL_DEL, fd, nullptr);
        try {
            taken.push_back(std::move(w));
        } catch (...) {
            for (auto& p : w.parked) new TaskPtr(std::move(p.task));  // leaked rather than freed here
        }
        watch->watched_.erase(it);
        watch->rearm();
    }
    // `taken` and `gone` go after the registry lock (declared before it).
}

}  // namespace korvane

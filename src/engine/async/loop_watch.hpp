// LoopWatch: operations parked on one event loop, waiting on that loop's own
// selector instead of the runtime's reactor.
//
// An operation started on the loop's thread whose first poll waits only for
// one descriptor parks here. The watch is an epoll instance that the loop
// watches as one readable descriptor; when it fires the loop calls ready(),
// which polls the due operations there, so neither a worker nor a cross-thread
// hop is involved. Anything else that must see a parked operation (a lock
// handed over, a cancel, a close, its deadline, another thread waiting behind
// it, the loop letting go) wakes it, and a wake hands it to the runtime,
// which drives it from then on as any task. Its deadline is the watch's
// own: a timer descriptor in the epoll instance, armed for the earliest, so
// a timeout also ends on the loop's thread. An operation that waits on
// wakers and a deadline alone (the loopback) parks on that timer only.
//
// The loop keeping time is an optimisation no result may show: a loop that
// stops, blocks or is nested must not move a deadline. A second timer
// descriptor, on the runtime's reactor, is armed a little past the earliest
// deadline; the loop pushes it on as it meets its deadlines, so while it
// keeps time no worker wakes, and when it is late a worker takes what is
// overdue and ends it on time.
//
// Every lookup is by key (descriptor, deadline) and one wake takes every
// ready event, so thousands of parked operations cost what one does.
//
// The epoll instance holds no reference to the descriptors in it: a port
// closed on another thread closes at once, and forget() takes its number out
// of every watch first, so a reused number is never watched by mistake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/epoll.h>
#include <unordered_map>
#include <vector>

#include "engine/async/local_wait.hpp"
#include "engine/async/sleep.hpp"
#include "engine/async/task.hpp"

namespace korvane {

class LoopWatch : public std::enable_shared_from_this<LoopWatch> {
public:
    // Null when no epoll instance can be made.
    static std::shared_ptr<LoopWatch> create();
    ~LoopWatch();
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    // The descriptor the loop watches for reading.
    int fd() const noexcept { return epfd_; }
    // For the first poll of an operation started on the loop's thread, and
    // handed back to park(). Only the loop's thread uses them.
    LocalWaits& waits() noexcept { return waits_; }

    // Takes `task`, parked by its first poll with `waits`. A task that waits
    // for more than one descriptor, or whose deadlines follow its bytes (a
    // loop that stops would see them late), goes to the runtime instead, at
    // once, and one that waits on wakers alone when woken.
    void park(const TaskHandle& task, const LocalWaits& waits);
    // On the loop's thread, when fd() is readable: polls what is due.
    void ready();
    // On the loop's thread, outside ready(): polls the operations whose
    // deadline has passed, as the loop's next wake would. For a look at an
    // operation from its own loop while that loop has been busy.
    void run_overdue();
    // Whether a parked operation's deadline has passed.
    bool overdue() const;
    // On a worker, when the loop is late: ends what is overdue.
    void take_overdue() noexcept;
    // The loop let go of fd(): what is parked goes to the runtime, and
    // nothing parks here again.
    void release() noexcept;
    bool released() const;
    // `fd` is about to be closed: no watch keeps it.
    static void forget(int fd) noexcept;

private:
    explicit LoopWatch(int epfd) noexcept;

    using TaskPtr = std::shared_ptr<detail::TaskBase>;
    struct Parked {
        TaskPtr task;
        short events;
        std::optional<Instant> deadline;  // also in timers_
    };
    struct Watched {
        unsigned interest = 0;  // as registered in the epoll instance
        std::vector<Parked> parked;
    };
    // A deadline of a parked operation: `fd` is where it is parked, or -1
    // for one parked on its deadline alone.
    struct Timed {
        TaskPtr task;
        int fd;
    };
    using Timers = std::multimap<Instant, Timed>;
    struct Due {
        TaskPtr task;
        int fd = -1;
        unsigned revents = 0;
        std::optional<Instant> old_deadline{};
        bool keep = false;
        short events = 0;
        std::optional<Instant> deadline{};
    };

    // With mutex_ held.
    Watched* find(int fd) noexcept;
    // Registers the union of what waits on `w`, which stays registered when
    // nothing does. False when the registration failed. With mutex_ held.
    bool update(int fd, Watched& w) noexcept;
    void drop(int fd) noexcept;
    // Moves out the entries whose task is no longer parked here.
    void purge(Watched& w, std::vector<TaskPtr>& gone);
    // Adds or takes out a deadline; add_timer is false when no timer can be
    // armed. With mutex_ held.
    bool add_timer(Instant at, const TaskPtr& task, int fd) noexcept;
    void erase_timer(Instant at, const detail::TaskBase* task, std::vector<TaskPtr>& gone) noexcept;
    Timers::iterator timer_of(Instant at, const detail::TaskBase* task) noexcept;
    // Arms the timer descriptors for the earliest deadline. With mutex_ held.
    void rearm() noexcept;
    void rearm_backstop(Instant now) noexcept;
    void arm_backstop(std::optional<Instant> at) noexcept;
    // Made at the first deadline; false when it cannot be. With mutex_ held.
    bool make_backstop() noexcept;

    mutable std::mutex mutex_;
    const int epfd_;
    int timerfd_ = -1;  // made at the first deadline
    bool released_ = false;
    std::unordered_map<int, Watched> watched_;
    Timers timers_;
    std::optional<Instant> armed_;
    struct Backstop;
    std::shared_ptr<Backstop> backstop_;
    std::optional<Instant> backstop_at_;
    // Only the loop's thread uses these.
    LocalWaits waits_{true};
    std::vector<Due> due_;
    std::vector<epoll_event> events_;
    bool in_ready_ = false;
};

}  // namespace korvane

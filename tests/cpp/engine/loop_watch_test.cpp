// Operations parked on an event loop's watch: polled by the loop's thread when
// their descriptor is ready, handed to the runtime by anything else.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "async_support.hpp"
#include "engine/async/lock.hpp"
#include "engine/async/loop_watch.hpp"
#include "engine/async/notify.hpp"
#include "engine/async/readiness.hpp"
#include "engine/async/select.hpp"
#include "engine/async/sleep.hpp"

namespace korvane::test {
namespace {

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

enum class End { Data, Notified, TimedOut };

struct Outcome {
    End end;
    std::thread::id thread;
};

// Reads one byte from the pipe unless `stop` is notified or `deadline` passes.
Op<Outcome> read_one(Readiness& r, int fd, Notify& stop, std::optional<Instant> deadline = std::nullopt,
                     Lock* lock = nullptr) {
    std::optional<Lock::Guard> held;
    if (lock) held.emplace(co_await lock->lock());
    auto step = poll_fn([&](Context& cx) -> Poll<bool> {
        for (;;) {
            auto ready = r.poll_ready(Readiness::Direction::Read, cx);
            if (!ready) return std::nullopt;
            char c;
            if (::read(fd, &c, 1) == 1) return true;
            r.clear_ready(Readiness::Direction::Read);
        }
    });
    auto stopped = stop.notified();
    Outcome out{End::Data, {}};
    if (held) {
        auto race = select(timeout_at(deadline, step), stopped);
        auto won = co_await Lock::holding(*held, race);
        out.end = won.index() == 1 ? End::Notified : std::get<0>(won) ? End::Data : End::TimedOut;
    } else {
        auto won = co_await select(timeout_at(deadline, step), stopped);
        out.end = won.index() == 1 ? End::Notified : std::get<0>(won) ? End::Data : End::TimedOut;
    }
    out.thread = std::this_thread::get_id();
    co_return out;
}

struct Parked {
    std::future<Outcome> result;
    TaskHandle handle;
    bool parked;
};

Parked park_on(LoopWatch& watch, Op<Outcome> op) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    auto& waits = watch.waits();
    waits.reset();
    auto started = spawn_parked(rt(), deliver(std::move(op), std::move(p)), waits);
    if (started.parked) watch.park(started.handle, waits);
    waits.reset();
    return {std::move(f), std::move(started.handle), started.parked};
}

struct Fixture {
    std::shared_ptr<LoopWatch> watch = LoopWatch::create();
    Pipe pipe;
    std::optional<Readiness> readiness;
    Notify stop;
    Fixture() {
        rt();
        auto r = Readiness::create(pipe.rd);
        if (!watch || !r) std::abort();
        readiness.emplace(std::move(*r));
    }
};

TEST(LoopWatch, AParkedReadIsPolledByTheLoopThreadWhenItsDescriptorIsReady) {
    Fixture f;
    for (int round = 0; round < 3; ++round) {
        auto p = park_on(*f.watch, read_one(*f.readiness, f.pipe.rd, f.stop));
        ASSERT_TRUE(p.parked);
        EXPECT_TRUE(p.handle.is_parked());
        EXPECT_FALSE(readable_within(f.watch->fd(), 20));
        ASSERT_EQ(write(f.pipe.wr, "x", 1), 1);
        ASSERT_TRUE(readable_within(f.watch->fd(), 5000));
        f.watch->ready();
        ASSERT_EQ(p.result.wait_for(0ms), std::future_status::ready);
        auto out = p.result.get();
        EXPECT_EQ(out.end, End::Data);
        EXPECT_EQ(out.thread, std::this_thread::get_id());
    }
    // Readiness nobody waits for takes the descriptor out, so the loop does
    // not report it again and again.
    ASSERT_EQ(write(f.pipe.wr, "y", 1), 1);
    ASSERT_TRUE(readable_within(f.watch->fd(), 5000));
    f.watch->ready();
    EXPECT_FALSE(readable_within(f.watch->fd(), 20));
}

TEST(LoopWatch, DataThatCameBeforeTheRegistrationIsReportedAtOnce) {
    Fixture f;
    ASSERT_EQ(write(f.pipe.wr, "x", 1), 1);
    auto p = park_on(*f.watch, read_one(*f.readiness, f.pipe.rd, f.stop));
    ASSERT_TRUE(p.parked);
    ASSERT_TRUE(readable_within(f.watch->fd(), 0));
    f.watch->ready();
    EXPECT_EQ(wait_bounded(p.result, "the read").end, End::Data);
}

// Each way another thread reaches a parked operation: the runtime finishes
// it, and the loop's thread never has to run.
TEST(LoopWatch, AnyOtherWakeHandsTheOperationToTheRuntime) {
    enum class How { Notify, Release, Forget, Contention, Abort };
    for (How how : {How::Notify, How::Release, How::Forget, How::Contention, How::Abort}) {
        SCOPED_TRACE(static_cast<int>(how));
        Fixture f;
        Lock lock;
        auto p = park_on(*f.watch, read_one(*f.readiness, f.pipe.rd, f.stop, std::nullopt,
                                            how == How::Contention ? &lock : nullptr));
        ASSERT_TRUE(p.parked);
        std::optional<std::future<Outcome>> second;
        switch (how) {
        case How::Notify:
            f.stop.notify_waiters();
            break;
        case How::Release:
            f.watch->release();
            ASSERT_EQ(write(f.pipe.wr, "x", 1), 1);
            break;
        case How::Forget:
            LoopWatch::forget(f.pipe.rd);
            ASSERT_EQ(write(f.pipe.wr, "x", 1), 1);
            // Out of the watch: its readiness is not reported any more.
            EXPECT_FALSE(readable_within(f.watch->fd(), 20));
            break;
        case How::Contention:
            // Another request queues behind the parked holder of the lock.
            second = spawn_future(read_one(*f.readiness, f.pipe.rd, f.stop, std::nullopt, &lock));
            ASSERT_EQ(write(f.pipe.wr, "ab", 2), 2);
            break;
        case How::Abort:
            p.handle.abort();
            await_true([&] { return p.handle.is_finished(); }, "the abort");
            continue;
        }
        auto out = wait_bounded(p.result, "the handed-over operation");
        EXPECT_NE(out.thread, std::this_thread::get_id());
        EXPECT_EQ(out.end, how == How::Notify ? End::Notified : End::Data);
        if (second) EXPECT_EQ(wait_bounded(*second, "the queued request").end, End::Data);
        f.watch->ready();  // nothing is due: a stale report is harmless
    }
}

// Waits on a notify until a deadline, with no descriptor: the loopback's way.
Op<Outcome> notified_by(Notify& stop, Instant deadline) {
    auto won = co_await timeout_at(deadline, stop.notified());
    co_return Outcome{won ? End::Notified : End::TimedOut, std::this_thread::get_id()};
}

// A deadline is the watch's own: while the loop keeps time it ends the
// operation on the loop's thread, also for one that waits on wakers and a
// deadline alone; a wake before it still hands the operation to the runtime.
// A loop that is late does not move it: a worker ends the operation on time,
// and the loop's late wake finds nothing due.
TEST(LoopWatch, ADeadlineEndsTheOperationOnTime) {
    enum class Wait { Descriptor, Wakers };
    enum class End_ { LoopWake, LookFromItsLoop, LoopLate, NotifyFirst };
    for (Wait wait : {Wait::Descriptor, Wait::Wakers}) {
        for (End_ how : {End_::LoopWake, End_::LookFromItsLoop, End_::LoopLate, End_::NotifyFirst}) {
            SCOPED_TRACE(static_cast<int>(wait) * 10 + static_cast<int>(how));
            Fixture f;
            const Instant deadline = Clock::now() + 30ms;
            auto p = wait == Wait::Descriptor
                         ? park_on(*f.watch, read_one(*f.readiness, f.pipe.rd, f.stop, deadline))
                         : park_on(*f.watch, notified_by(f.stop, deadline));
            ASSERT_TRUE(p.parked);
            EXPECT_TRUE(p.handle.is_parked());
            EXPECT_FALSE(f.watch->overdue());
            if (how == End_::NotifyFirst) {
                f.stop.notify_waiters();
                auto out = wait_bounded(p.result, "the notified operation");
                EXPECT_EQ(out.end, End::Notified);
                EXPECT_NE(out.thread, std::this_thread::get_id());
                // Its stale deadline fires later and finds nothing to do.
                ASSERT_TRUE(readable_within(f.watch->fd(), 5000));
                f.watch->ready();
                EXPECT_FALSE(readable_within(f.watch->fd(), 20));
                continue;
            }
            if (how == End_::LoopLate) {
                auto out = wait_bounded(p.result, "the overdue operation");
                EXPECT_LT(Clock::now() - deadline, 1s);
                EXPECT_EQ(out.end, End::TimedOut);
                EXPECT_NE(out.thread, std::this_thread::get_id());
                EXPECT_FALSE(f.watch->overdue());
                if (readable_within(f.watch->fd(), 0)) f.watch->ready();
                EXPECT_FALSE(readable_within(f.watch->fd(), 20));
                continue;
            }
            if (how == End_::LoopWake) {
                ASSERT_TRUE(readable_within(f.watch->fd(), 5000));
            } else {
                while (Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            }
            // Late by more than a little, and a worker may have taken it.
            const bool timely = Clock::now() < deadline + 3ms;
            if (how == End_::LoopWake) {
                f.watch->ready();
            } else {
                EXPECT_TRUE(f.watch->overdue() || !timely);
                f.watch->run_overdue();
            }
            auto out = wait_bounded(p.result, "the timed-out operation");
            EXPECT_EQ(out.end, End::TimedOut);
            if (timely) EXPECT_EQ(out.thread, std::this_thread::get_id());
            EXPECT_FALSE(f.watch->overdue());
            if (readable_within(f.watch->fd(), 0)) f.watch->ready();
            EXPECT_FALSE(readable_within(f.watch->fd(), 20));
        }
    }
}

// Deadlines that fall due together end in one wake, earliest first or not,
// and one still ahead keeps the timer armed for itself.
TEST(LoopWatch, ManyDeadlinesEndInOneWake) {
    Fixture f;
    constexpr int n = 300;
    std::vector<Parked> parked;
    const Instant base = Clock::now();
    for (int i = 0; i < n; ++i)
        parked.push_back(park_on(*f.watch, notified_by(f.stop, base + 20ms + std::chrono::microseconds(i * 7 % 50))));
    auto late = park_on(*f.watch, notified_by(f.stop, base + 10s));
    std::this_thread::sleep_until(base + 21ms);
    ASSERT_TRUE(readable_within(f.watch->fd(), 5000));
    // Later than this, a worker may be ending some of them: the loop is late.
    const bool timely = Clock::now() < base + 25ms;
    f.watch->ready();
    for (auto& p : parked) {
        if (timely) ASSERT_EQ(p.result.wait_for(0ms), std::future_status::ready);
        EXPECT_EQ(wait_bounded(p.result, "a timed-out operation").end, End::TimedOut);
    }
    EXPECT_TRUE(late.handle.is_parked());
    EXPECT_FALSE(readable_within(f.watch->fd(), 20));
    f.watch->release();
    f.stop.notify_waiters();
    auto out = wait_bounded(late.result, "the released operation");
    EXPECT_EQ(out.end, End::Notified);
    EXPECT_NE(out.thread, std::this_thread::get_id());
}

// Its leaves registered the task's waker, so the wake schedules it; posting
// it at once would only cost a worker's poll.
TEST(LoopWatch, AFirstPollWaitingOnWakersAloneIsLeftToItsWake) {
    auto watch = LoopWatch::create();
    ASSERT_TRUE(watch);
    ManualScheduler scheduler;
    Notify go;
    bool ended = false;
    auto op = [](Notify& go, bool& ended) -> Op<Unit> {
        co_await go.notified();
        ended = true;
        co_return Unit{};
    }(go, ended);
    auto& waits = watch->waits();
    waits.reset();
    auto started = spawn_parked(scheduler, std::move(op), waits);
    ASSERT_TRUE(started.parked);
    watch->park(started.handle, waits);
    EXPECT_FALSE(started.handle.is_parked());
    EXPECT_EQ(scheduler.pending(), 0u);
    go.notify_waiters();
    ASSERT_EQ(scheduler.pending(), 1u);
    while (scheduler.run_one()) {
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(started.handle.is_finished());
}

// Deadlines that follow the bytes' arrival are kept only by a poller that
// sees the bytes come in time, which a stopped loop does not: the runtime
// takes such an operation at once.
TEST(LoopWatch, AnOperationWhoseDeadlinesFollowItsBytesGoesToTheRuntime) {
    Fixture f;
    auto paced_read = [](Readiness& r, int fd, Notify& stop) -> Op<Outcome> {
        co_await poll_fn([](Context& cx) -> Poll<Unit> {
            if (auto* local = cx.local()) local->pace();
            return Unit{};
        });
        co_return co_await read_one(r, fd, stop, Clock::now() + 10s);
    };
    auto p = park_on(*f.watch, paced_read(*f.readiness, f.pipe.rd, f.stop));
    EXPECT_FALSE(p.handle.is_parked());
    ASSERT_EQ(write(f.pipe.wr, "x", 1), 1);
    auto out = wait_bounded(p.result, "the read");
    EXPECT_EQ(out.end, End::Data);
    EXPECT_NE(out.thread, std::this_thread::get_id());
    EXPECT_FALSE(readable_within(f.watch->fd(), 20));
}

TEST(LoopWatch, AReleasedWatchParksNothing) {
    Fixture f;
    f.watch->release();
    EXPECT_TRUE(f.watch->released());
    auto p = park_on(*f.watch, read_one(*f.readiness, f.pipe.rd, f.stop));
    ASSERT_EQ(write(f.pipe.wr, "x", 1), 1);
    auto out = wait_bounded(p.result, "the read");
    EXPECT_EQ(out.end, End::Data);
    EXPECT_NE(out.thread, std::this_thread::get_id());
}

// Several parked reads, each on its own pipe, the loop's thread polling
// while other threads feed, stop and forget them at random.
TEST(LoopWatch, LoopPollsRaceWakesAndForgetsFromOtherThreads) {
    rt();
    auto watch = LoopWatch::create();
    ASSERT_TRUE(watch);
    constexpr int lanes = 4, rounds = 300;
    struct Lane {
        Pipe pipe;
        std::optional<Readiness> readiness;
        Notify stop;
    };
    std::vector<std::unique_ptr<Lane>> all;
    for (int i = 0; i < lanes; ++i) {
        auto l = std::make_unique<Lane>();
        l->readiness.emplace(std::move(*Readiness::create(l->pipe.rd)));
        all.push_back(std::move(l));
    }
    std::atomic<bool> done{false};
    // Parks from this thread stand in for the loop's own starts: ready() and
    // park() never overlap on a real loop, so they take turns here.
    std::mutex turn;
    std::thread loop([&] {
        while (!done.load()) {
            if (!readable_within(watch->fd(), 1)) continue;
            std::lock_guard g(turn);
            watch->ready();
        }
    });
    for (int r = 0; r < rounds; ++r) {
        auto& lane = *all[r % lanes];
        Parked p;
        {
            std::lock_guard g(turn);
            p = park_on(*watch, read_one(*lane.readiness, lane.pipe.rd, lane.stop));
        }
        switch (r % 3) {
        case 0:
            ASSERT_EQ(write(lane.pipe.wr, "x", 1), 1);
            break;
        case 1:
            std::thread([&] { lane.stop.notify_waiters(); }).join();
            break;
        case 2:
            std::thread([&] {
                LoopWatch::forget(lane.pipe.rd);
                ASSERT_EQ(write(lane.pipe.wr, "x", 1), 1);
            }).join();
            break;
        }
        auto out = wait_bounded(p.result, "a lane's read");
        EXPECT_EQ(out.end, r % 3 == 1 ? End::Notified : End::Data);
    }
    done = true;
    loop.join();
}

// Looks begun past the deadlines of many parked operations, from two threads,
// while the loop's thread and the runtime's backstop end them too: each look
// returns only once its operation has ended, whoever polled it.
// Handed to the runtime by a look from another thread before its deadline,
// while no worker is free to poll it (their queue is never run here): the
// loop's timer still ends it at its deadline, and the deadline it was parked
// with stays known to the looks whatever took the timer's entry.
TEST(LoopWatch, AnOperationHandedOverStillEndsAtTheDeadlineItWasParkedWith) {
    for (bool descriptor : {true, false}) {
        SCOPED_TRACE(descriptor);
        Fixture f;
        ManualScheduler held;
        const Instant deadline = Clock::now() + 30ms;
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto result = promise->get_future();
        auto op = descriptor ? read_one(*f.readiness, f.pipe.rd, f.stop, deadline) : notified_by(f.stop, deadline);
        auto& waits = f.watch->waits();
        waits.reset();
        auto started = spawn_parked(held, deliver(std::move(op), std::move(promise)), waits);
        ASSERT_TRUE(started.parked);
        f.watch->park(started.handle, waits);
        waits.reset();
        const auto& task = started.handle.task();
        started.handle.unpark();
        EXPECT_EQ(held.pending(), 1u);
        EXPECT_EQ(task->deadline(), deadline);
        ASSERT_TRUE(readable_within(f.watch->fd(), 5000));
        ASSERT_GE(Clock::now(), deadline);
        f.watch->ready();
        ASSERT_EQ(result.wait_for(0ms), std::future_status::ready);
        auto out = result.get();
        EXPECT_EQ(out.end, End::TimedOut);
        EXPECT_EQ(out.thread, std::this_thread::get_id());
        EXPECT_EQ(task->deadline(), deadline);
        ASSERT_TRUE(held.run_one());  // the queued poll finds it ended
        EXPECT_TRUE(started.handle.is_finished());
        EXPECT_FALSE(readable_within(f.watch->fd(), 20));
    }
}

TEST(LoopWatch, ALookPastTheDeadlineSeesTheOperationEndedWhoeverPollsIt) {
    constexpr int n = 40;
    int rounds = 0;
    for (int attempt = 0; attempt < 10 && rounds < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        Fixture f;
        const Instant deadline = Clock::now() + 100ms;
        std::vector<Parked> ps;
        for (int i = 0; i < n; ++i) ps.push_back(park_on(*f.watch, notified_by(f.stop, deadline)));
        // Parking them took longer than their deadline (a stalled thread):
        // the round proves nothing.
        if (!std::ranges::all_of(ps, &Parked::parked)) {
            for (auto& p : ps) wait_bounded(p.result, "an operation past its deadline");
            if (readable_within(f.watch->fd(), 0)) f.watch->ready();
            continue;
        }
        const int round = rounds++;
        std::atomic<bool> go{false};
        std::atomic<int> unended{0};
        auto looker = [&] {
            while (!go.load()) std::this_thread::yield();
            for (auto& p : ps) {
                p.handle.task()->end_overdue();
                if (p.result.wait_for(0s) != std::future_status::ready) ++unended;
            }
        };
        std::thread a(looker), b(looker);
        std::thread loop([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 20; ++i)
                if (readable_within(f.watch->fd(), 5)) f.watch->ready();
        });
        while (Clock::now() < deadline + round * 10ms) std::this_thread::sleep_for(1ms);
        go = true;
        a.join();
        b.join();
        loop.join();
        EXPECT_EQ(unended.load(), 0);
        for (auto& p : ps) EXPECT_EQ(wait_bounded(p.result, "the overdue operation").end, End::TimedOut);
        if (readable_within(f.watch->fd(), 0)) f.watch->ready();
    }
    EXPECT_EQ(rounds, 3);
}

}  // namespace
}  // namespace korvane::test

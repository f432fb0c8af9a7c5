#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_hook.hpp"
#include "engine/async/block_on.hpp"
#include "async_support.hpp"
#include "engine/port.hpp"
#include "scripted_backend.hpp"

namespace korvane {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// Copies each character into one byte, with no encoding step, so text(bytes(s)) == s for any
// string.
ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
std::string text(const ByteVec& b) { return std::string(b.begin(), b.end()); }

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
// return void.
std::shared_ptr<PortCore> loop_port() {
    auto p = PortCore::create();
    EXPECT_TRUE(p->set_port("loop://"));
    EXPECT_TRUE(p->open());
    return p;
}

// Every call replaces all three timeouts, so any argument left out becomes nullopt (no limit). For
// example, set_timeouts(p, secs(0.1)) also clears a write timeout set by an earlier call.
void set_timeouts(PortCore& p, std::optional<Seconds> timeout, std::optional<Seconds> inter = std::nullopt,
                  std::optional<Seconds> write = std::nullopt) {
    // The lambda captures the arguments by reference; this is sound only if update_state runs it
    // before returning.
    p.update_state([&](port::State& s) {
        s.settings.timeout = timeout;
        s.settings.inter_byte_timeout = inter;
        s.settings.write_timeout = write;
    });
}

std::optional<Seconds> secs(double x) { return Seconds::from_float(x); }

// Puts bytes straight into the loopback's queue, as a device would.
void feed(PortCore& p, std::string_view s) {
    // The context's waker is empty, so a pending write would never be resumed; the assertion below
    // therefore requires the write to finish on its first poll.
    Waker none;
    Context cx(none);
    auto data = bytes(s);
    auto r = p.poll_write_some(cx, data);
    // r is a Poll of a Result: it must be ready, succeed, and report every byte taken. If the
    // loopback lacks room for all of data, feed fails the test.
    ASSERT_TRUE(r && *r && **r == data.size());
}

template <class T>
T run(Op<T> op) {
    // Drives op to completion on the calling thread with block_on, inside within under the label
    // "the operation".
    return within([&] { return block_on(op); }, "the operation");
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A held lock only shows that the operation took it. The short sleep afterwards gives it time to
// reach its wait, so that a following wait_for timeout check means the read is really waiting.
void await_locked(Lock& lock) {
    await_true([&] { return lock.is_locked(); }, "the lock");
    std::this_thread::sleep_for(20ms);  // and parked on the device
}

// Expects the fast path to be granted. It strips both layers of the returned value (an outer
// optional and an inner Result) and moves out the Begun.
port::Begun begun_read(PortCore& p) {
    auto b = p.begin_read(nullptr);
    EXPECT_TRUE(b && *b);
    return std::move(**b);
}

// Each case sets the overall and inter-byte timeouts, queues or schedules bytes, and checks both
// the bytes returned and how long the read took. For example, "no limit for the first byte, then
// inter-byte" feeds "ab" at 300 ms; the read waits with no limit, then 0.1 s of quiet ends it near
// 0.4 s, against a minimum of 0.39.
TEST(Read, Timeouts) {
    // Fed before the read (-1), once the read has taken everything queued
    // (taken), or at a time after the read starts.
    constexpr int taken = -2;
    // at_ms is -1 for bytes queued before the read, taken for bytes sent once the queue is empty,
    // or otherwise a delay after t0.
    struct Feed {
        int at_ms;
        const char* data;
    };
    struct Case {
        const char* name;
        std::optional<Seconds> timeout, inter;
        std::vector<Feed> feeds;
        std::uint64_t size;
        const char* expect;
        double min_s, max_s;
    };
    const auto none = std::nullopt;
    // Another trace: "the size ends it before the deadline" has "abc" queued and "de" arriving at
    // 100 ms. Five bytes then fill the size long before the 10 s timeout, so the read takes about
    // 0.1 s.
    const Case cases[] = {
        {"timeout 0 takes what is there", Seconds::from_int(0), none, {{-1, "abc"}}, 10, "abc", 0, 2},
        {"timeout 0 with nothing", secs(0.0), none, {}, 10, "", 0, 2},
        {"timeout 0 stops at the size", Seconds::from_int(0), none, {{-1, "abcdef"}}, 4, "abcd", 0, 2},
        {"no data until the deadline", secs(0.2), none, {}, 10, "", 0.19, 5},
        {"the size ends it before the deadline", Seconds::from_int(10), none, {{-1, "abc"}, {100, "de"}}, 5, "abcde", 0.09, 5},
        {"the deadline ends a partial read", secs(0.3), none, {{-1, "ab"}}, 10, "ab", 0.29, 5},
        {"no limit for the first byte, then inter-byte", none, secs(0.1), {{300, "ab"}}, 10, "ab", 0.39, 5},
        {"inter-byte ends it long before the deadline", Seconds::from_int(10), secs(0.5), {{-1, "a"}, {taken, "b"}}, 10, "ab", 0.49, 5},
        {"the deadline wins over a longer inter-byte", secs(0.3), Seconds::from_int(5), {{-1, "a"}}, 10, "a", 0.29, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = loop_port();
        set_timeouts(*p, c.timeout, c.inter);
        // Bytes marked -1 go into the queue before t0, so they are already there when the read
        // begins.
        for (const auto& f : c.feeds)
            if (f.at_ms == -1) feed(*p, f.data);
        auto t0 = Clock::now();
        // The read runs on a task so that this thread can start the feeder, which times its sends
        // from the same t0.
        auto reader = spawn_future(p->read(c.size));
        std::thread feeder([&] {
            for (const auto& f : c.feeds) {
                if (f.at_ms == -1) continue;
                // For taken, the feeder waits until the read has drained the queue, so the
                // inter-byte timer is already running on the first byte when "b" arrives; "b" then
                // ends the read 0.5 s later.
                if (f.at_ms == taken)
                    await_true([&] { return p->in_waiting() == 0u; }, "the read taking what was queued");
                else
                    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(f.at_ms));
                feed(*p, f.data);
            }
        });
        // took is measured before the join so the join does not add to it; in every case the
        // feeder's last send comes before the read can end.
        auto r = wait_bounded(reader, "the read");
        double took = since(t0);
        feeder.join();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(text(*r), c.expect);
        EXPECT_GE(took, c.min_s);
        EXPECT_LT(took, c.max_s);
    }
}

// A read of zero bytes returns empty at once without taking queued bytes (two stay queued), but
// the port must still be open: after close, each of these calls fails with not_open.
TEST(Read, ZeroBytesNeedAnOpenPortAndLeaveTheDeviceAlone) {
    auto p = loop_port();
    feed(*p, "xy");
    EXPECT_EQ(run(p->read(0)), ByteVec{});
    EXPECT_EQ(run(p->readline(0)), ByteVec{});
    EXPECT_EQ(run(p->read_until(bytes("y"), 0)), ByteVec{});
    EXPECT_EQ(p->in_waiting(), 2u);
    p->close();
    EXPECT_EQ(run(p->read(0)).error(), SerialError::not_open());
    EXPECT_EQ(run(p->readline(0)).error(), SerialError::not_open());
    EXPECT_EQ(run(p->readlines(std::nullopt)).error(), SerialError::not_open());
    EXPECT_EQ(run(p->read_available(1)).error(), SerialError::not_open());
}

// Every case reads from "ab\r\ncd" with a 0.1 s deadline. For terminator "\r\n" with size 3, the
// size ends it at "ab\r", leaving "\ncd" (3 bytes). With the empty terminator and size 5, it stops
// at "ab\r\nc", leaving 1.
TEST(ReadUntil, StopsAtTheTerminatorOrTheSize) {
    struct Case {
        const char* expected;
        std::optional<std::uint64_t> size;
        const char* got;
        std::uint32_t left;
    } cases[] = {
        {"\r\n", std::nullopt, "ab\r\n", 2},
        {"\r\n", 3, "ab\r", 3},
        {"", 5, "ab\r\nc", 1},  // an empty terminator never matches
        {"cd", std::nullopt, "ab\r\ncd", 0},
        {"zz", std::nullopt, "ab\r\ncd", 0},  // the deadline ends it
    };
    // A fresh loopback for each case, so no case sees bytes left over from another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto p = loop_port();
        set_timeouts(*p, secs(0.1));
        feed(*p, "ab\r\ncd");
        auto r = run(p->read_until(bytes(c.expected), c.size));
        ASSERT_TRUE(r);
        EXPECT_EQ(text(*r), c.got);
        EXPECT_EQ(p->in_waiting(), c.left);
    }
}

// Runs the same byte timing through readline and read_until, to show that readline's 1 s timeout
// applies to each byte while read_until's applies to the whole call.
TEST(ReadUntil, ReadlineRestartsItsTimeoutPerByteButReadUntilHasOneDeadline) {
    for (bool line : {true, false}) {
        SCOPED_TRACE(line ? "readline" : "read_until");
        // A byte every 0.4 s, the newline at 1.6 s: well within a 1 s timeout
        // per byte, well beyond a 1 s deadline for the whole call.
        auto p = loop_port();
        set_timeouts(*p, secs(1.0));
        auto t0 = Clock::now();
        auto reader = spawn_future(line ? p->readline(std::nullopt) : p->read_until(bytes("\n"), std::nullopt));
        std::thread feeder([&] {
            // The first byte goes at t0 and each later one 400 ms after the previous, so "\n"
            // arrives at 1600 ms.
            int at = 0;
            for (const char* b : {"a", "b", "c", "d", "\n"}) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(at));
                feed(*p, b);
                at += 400;
            }
        });
        auto r = wait_bounded(reader, "the read");
        double took = since(t0);
        feeder.join();
        ASSERT_TRUE(r);
        // read_until's single 1 s deadline falls after "a", "b" and "c" (sent at 0, 400 and 800
        // ms) but before "d" at 1200 ms, so it returns fewer than five bytes.
        if (line) {
            EXPECT_EQ(text(*r), "abcd\n");
            EXPECT_GE(took, 1.55);
        } else {
            EXPECT_LT(r->size(), 5u);  // the deadline came before the newline
            EXPECT_GE(took, 0.99);
            EXPECT_LT(took, 5);
        }
    }
}

// With no size hint, readlines keeps reading lines until one comes back empty. Here "thr" ends
// when its 0.3 s timeout passes, and the next line gets nothing for another 0.3 s; that empty line
// ends the call and is not in the result.
TEST(Readlines, EndsOnAQuietLineStartOrTheHint) {
    auto p = loop_port();
    set_timeouts(*p, secs(0.3));
    feed(*p, "one\ntwo\nthr");
    auto t0 = Clock::now();
    auto r = run(p->readlines(std::nullopt));
    ASSERT_TRUE(r);
    // 0.3 s end the partial line, 0.3 s more the empty one.
    EXPECT_GE(since(t0), 0.59);
    EXPECT_EQ(*r, (std::vector<ByteVec>{bytes("one\n"), bytes("two\n"), bytes("thr")}));

    set_timeouts(*p, Seconds::from_int(10));
    feed(*p, "aaaa\nbbbbbbbb\ncc\n");
    t0 = Clock::now();
    // With hint 10: "aaaa\n" brings the total to 5, then "bbbbbbbb\n" brings it to 14. Crossing 10
    // stops the call after that whole line, and "cc\n" (3 bytes) stays queued.
    r = run(p->readlines(10));
    ASSERT_TRUE(r);
    EXPECT_LT(since(t0), 5);
    EXPECT_EQ(*r, (std::vector<ByteVec>{bytes("aaaa\n"), bytes("bbbbbbbb\n")}));  // the crossing line whole
    EXPECT_EQ(p->in_waiting(), 3u);
}

// A limit of 0 still yields one byte. Limit 3 yields exactly three. A large limit yields only the
// two that remain, without waiting for more.
TEST(ReadAvailable, TakesWhatIsThereAtMostMaxAndAtLeastOne) {
    auto p = loop_port();
    feed(*p, "abcdef");
    EXPECT_EQ(text(run(p->read_available(0)).value()), "a");
    EXPECT_EQ(text(run(p->read_available(3)).value()), "bcd");
    EXPECT_EQ(text(run(p->read_available(65536)).value()), "ef");
    // No deadline: it waits for data, whatever the timeout setting says.
    set_timeouts(*p, Seconds::from_int(0));
    // Even with a zero timeout the read must keep waiting: it is still pending 100 ms after taking
    // the lock, and returns only once "g" arrives.
    auto reader = spawn_future(p->read_available(65536));
    await_locked(p->read_lock);
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    feed(*p, "g");
    EXPECT_EQ(text(wait_bounded(reader, "the read").value()), "g");
}

// A device whose queue is deeper than a read chunk, fed by the test. After
// `reads_before_failure` reads that gave bytes, every read fails with EIO.
class DeepDevice final : public Backend {
public:
    // Appends under the mutex, takes the parked reader's waker out, and wakes it after the lock is
    // released, since waking resumes a reader that would take the same mutex in read.
    void push(Bytes data) {
        Waker wake;
        {
            std::lock_guard g(mutex_);
            queue_.insert(queue_.end(), data.begin(), data.end());
            wake = std::move(reader_);
        }
        wake.wake();
    }
    // A negative count never fails. Zero makes every read fail, including a read of an empty
    // queue, because read checks the count before the queue.
    void fail_after(int reads) {
        std::lock_guard g(mutex_);
        reads_before_failure_ = reads;
    }
    // Polls report nothing and register no wake, as a readiness that missed
    // its event would; only a plain attempt sees the queue.
    void go_deaf() {
        std::lock_guard g(mutex_);
        deaf_ = true;
    }

    // When deaf, it returns pending without storing the waker, so push wakes nobody. Only
    // try_read, which skips the deaf check, can still see the queued bytes.
    Poll<Result<std::size_t>> poll_read(Context& cx, MutableBytes b) override {
        {
            std::lock_guard g(mutex_);
            if (deaf_) return std::nullopt;
        }
        return read(b, &cx.waker());
    }
    // Passes no waker, so an empty queue just reports "not ready" and parks no one.
    std::optional<Result<std::size_t>> try_read(MutableBytes b) override { return read(b, nullptr); }
    // Accepts every byte and keeps none, so writes to this device always finish at once.
    Poll<Result<std::size_t>> poll_write(Context&, Bytes d) override { return d.size(); }
    Poll<Status> poll_flush(Context&) override { return Status{}; }
    Poll<Status> poll_shutdown(Context&) override { return Status{}; }
    Status configure(const Settings&, bool, bool) override { return {}; }
    Status set_rts(bool) override { return {}; }
    Status set_dtr(bool) override { return {}; }
    Result<bool> cts() override { return false; }
    Result<bool> dsr() override { return false; }
    Result<bool> ri() override { return false; }
    Result<bool> cd() override { return false; }
    // Reports the bytes still queued, which lets tests check that a read took exactly what it
    // returned.
    Result<std::uint32_t> in_waiting() override {
        std::lock_guard g(mutex_);
        return static_cast<std::uint32_t>(queue_.size());
    }
    Result<std::uint32_t> out_waiting() override { return 0u; }
    // Clears only the input queue; the output side holds nothing to clear, since writes keep no
    // bytes.
    Status clear_buffers(bool input, bool) override {
        std::lock_guard g(mutex_);
        if (input) queue_.clear();
        return {};
    }
    Status set_break_state(bool) override { return {}; }
    std::optional<std::int32_t> fileno() const override { return std::nullopt; }
    Result<Drain> drain_handle() override { return Drain{}; }

private:
    // Shared by polled and plain reads. It copies up to b.size() bytes from the queue's front and
    // counts down the reads that gave bytes. Example: with 10000 queued, a 4096-byte buffer and
    // fail_after(1), the first read returns 4096 and sets the count to 0; the next fails with EIO
    // although 5904 bytes remain.
    std::optional<Result<std::size_t>> read(MutableBytes b, const Waker* park) {
        std::lock_guard g(mutex_);
        if (reads_before_failure_ == 0) return Result<std::size_t>(std::unexpect, SerialError::os(EIO));
        if (queue_.empty()) {
            // Only a polled read parks its waker, and push later wakes it; a plain attempt leaves
            // reader_ as it was.
            if (park) reader_ = *park;
            return std::nullopt;
        }
        const auto n = std::min(b.size(), queue_.size());
        std::copy_n(queue_.begin(), n, b.begin());
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        if (reads_before_failure_ > 0) --reads_before_failure_;
        return n;
    }

    std::mutex mutex_;
    ByteVec queue_;
    Waker reader_;
    // -1 means no failure is scheduled; fail_after sets a count of successful reads before every
    // read fails.
    int reads_before_failure_ = -1;
    bool deaf_ = false;
};

// The raw pointer is taken before the unique_ptr is moved into the port, so the test can still
// push bytes and set failures after the port owns the device.
std::pair<std::shared_ptr<PortCore>, DeepDevice*> deep_port() {
    auto device = std::make_unique<DeepDevice>();
    auto* raw = device.get();
    auto p = PortCore::create();
    EXPECT_TRUE(p->open_backend(std::move(device)));
    return {p, raw};
}

// Whatever its last readiness report said, a read that ends at its deadline
// takes what the device holds then, on the calling thread as on a task.
TEST(ReadDeadline, TakesWhatTheDeviceHoldsWhenTheReadinessMissedIt) {
    // The device goes deaf before "x" is pushed, so no readiness ever reports the byte. The read
    // can return "x" only by a plain attempt when its deadline ends it, on either the calling
    // thread or a task.
    struct Case {
        const char* name;
        std::function<Op<Result<ByteVec>>(PortCore&)> call;
        std::optional<Seconds> timeout;
        const char* expect;
    };
    const Case cases[] = {
        {"read", [](PortCore& p) { return p.read(1); }, secs(0.1), "x"},
        {"read with room left", [](PortCore& p) { return p.read(4); }, secs(0.1), "x"},
        {"read_until", [](PortCore& p) { return p.read_until(bytes("!"), std::nullopt); }, secs(0.1), "x"},
        {"read past its deadline at once", [](PortCore& p) { return p.read(1); }, Seconds::from_int(0), "x"},
    };
    for (const auto& c : cases) {
        for (bool task : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (task ? " on a task" : " on the caller"));
            auto [p, device] = deep_port();
            set_timeouts(*p, c.timeout);
            device->go_deaf();
            device->push(bytes("x"));
            Result<ByteVec> r;
            if (task) {
                auto f = spawn_future(c.call(*p));
                r = wait_bounded(f, "the read");
            } else {
                r = run(c.call(*p));
            }
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(text(*r), c.expect);
            // value_or(99) turns an in_waiting error into a value that cannot equal 0, so the
            // check also fails then. Zero means the byte was taken rather than left queued.
            EXPECT_EQ(p->in_waiting().value_or(99), 0u);
        }
    }
}

// Distinct bytes, so a lost, doubled or misplaced byte shows.
ByteVec pattern(std::size_t n) {
    // (i * 7 + 3) % 251 starts 3, 10, 17, …; since 7 and 251 share no factor, any 251 consecutive
    // bytes are all different.
    ByteVec b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
    return b;
}

// Compares read_available, read, and the fast path handed over to read_from against the same queue
// states. Each must return exactly the first n pattern bytes, leave the rest queued, and allocate
// no buffer much larger than what it returns.
TEST(ReadExactness, EveryReadDeliversWhatCameUpToItsLimit) {
    struct Case {
        const char* name;
        std::size_t queued, later;  // bytes there before the read, and pushed once it waits
        std::uint64_t limit;
        std::size_t available;  // what read_available gives; read gives min(limit, all)
    };
    const Case cases[] = {
        {"waits, then one byte", 0, 1, 65536, 1},
        {"limit 0 takes one", 2, 0, 0, 1},
        {"more than the limit queued", 10, 0, 3, 3},
        {"exactly the limit", 3000, 0, 3000, 3000},
        {"exactly one chunk", 4096, 0, 65536, 4096},
        {"a burst past one chunk", 10000, 0, 65536, 10000},
        {"a burst past the limit", 10000, 0, 5000, 5000},
        {"the limit one past a chunk", 10000, 0, 4097, 4097},
        {"the limit exactly one chunk", 10000, 0, 4096, 4096},
        {"waits, then a burst", 0, 10000, 65536, 10000},
    };
    // FastRead starts with begun_read and fast_read on this thread, then hands the bytes taken so
    // far and the lock to read_from on a task.
    enum class Way { Available, Read, FastRead };
    for (const auto& c : cases) {
        for (auto way : {Way::Available, Way::Read, Way::FastRead}) {
            SCOPED_TRACE(std::string(c.name) + (way == Way::Available ? " / read_available"
                                                : way == Way::Read    ? " / read"
                                                                      : " / fast read"));
            auto [p, device] = deep_port();
            // Waits for the first byte for ever, then ends once the bytes stop.
            set_timeouts(*p, std::nullopt, secs(0.05));
            const auto all = pattern(c.queued + c.later);
            // Only the first queued bytes go in now; the rest, if any, are pushed once the read is
            // waiting.
            device->push(Bytes(all).first(c.queued));
            std::future<Result<ByteVec>> reader;
            if (way == Way::Available) {
                reader = spawn_future(p->read_available(c.limit));
            } else if (way == Way::Read) {
                reader = spawn_future(p->read(c.limit));
            } else {
                auto b = begun_read(*p);
                ByteVec out;
                auto end = p->fast_read(b, c.limit, out, nullptr);
                ASSERT_TRUE(end);
                // read_from is called whatever fast_read returned, with out holding what the fast
                // call already took.
                reader = spawn_future(p->read_from(std::move(b), c.limit, std::move(out)));
            }
            if (c.later) {
                // Waits until the read holds the lock and is waiting, so these bytes show whether
                // a waiting read is woken and gathers the whole later burst.
                await_locked(p->read_lock);
                device->push(Bytes(all).subspan(c.queued));
            }
            auto got = wait_bounded(reader, "the read");
            ASSERT_TRUE(got) << got.error().text();
            // For read and the fast path n is min(limit, all). Example: "a burst past the limit"
            // queues 10000 with limit 5000, so every path returns 5000 bytes and 5000 stay queued.
            // For "limit 0 takes one", read returns nothing but read_available returns 1.
            const auto n = way == Way::Available ? c.available : std::min<std::size_t>(c.limit, all.size());
            EXPECT_EQ(*got, ByteVec(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
            EXPECT_EQ(p->in_waiting().value(), all.size() - n);
            // The bound is twice the bytes returned, or 64 at the least, so a result must not
            // carry room sized by a 65536 limit.
            EXPECT_LE(got->capacity(), std::max<std::size_t>(2 * n, 64)) << "room the bytes do not use";
        }
    }
}

// fail_after(1) lets the first device read give one 4096-byte chunk, then fails every later read.
// The test expects that chunk as this call's result rather than the error that follows it.
TEST(ReadExactness, ADeviceErrorAfterAFullChunkKeepsTheChunkForThisRead) {
    auto [p, device] = deep_port();
    const auto all = pattern(10000);
    device->push(all);
    device->fail_after(1);
    auto first = run(p->read_available(65536));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, ByteVec(all.begin(), all.begin() + 4096));
    // The next read meets the error: device loss, the port closes.
    EXPECT_EQ(run(p->read_available(65536)).error(), SerialError::os(EIO));
    EXPECT_FALSE(p->is_open());
}

TEST(ReadMemory, AWaitingReadHoldsNoBufferForItsLimit) {
    // Skipped when no allocation hook is installed; the skip message names AddressSanitizer as the
    // case where there is none.
    if (!test::allocation_hook) GTEST_SKIP() << "no allocation hook under AddressSanitizer";
    struct Case {
        const char* name;
        // Each case builds a waiting operation whose limit or line has no end in the queued data.
        std::function<Op<Result<ByteVec>>(PortCore&)> make;
    };
    const Case cases[] = {
        {"read_available", [](PortCore& p) { return p.read_available(65536); }},
        {"read", [](PortCore& p) { return p.read(65536); }},
        {"read_until", [](PortCore& p) { return p.read_until(bytes("\n"), 65536); }},
        {"readline", [](PortCore& p) { return p.readline(std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [p, device] = deep_port();
        set_timeouts(*p, std::nullopt);
        // waiting supplies the context for both polls, and counts how often that context is woken.
        Counted waiting;
        std::optional<Op<Result<ByteVec>>> op;
        std::size_t held;
        {
            // Counts only the bytes allocated while the operation is built and makes its first
            // poll, which must return pending on the empty device.
            test::CountAllocations count;
            op.emplace(c.make(*p));
            ASSERT_FALSE(op->poll(waiting.cx));
            held = count.bytes();
        }
        // The operation's own frames (some may come from the frame cache),
        // nothing sized by the limit, no read chunk.
        EXPECT_LT(held, 4096u);
        device->push(bytes("a\n"));
        // One push must wake the parked operation exactly once.
        EXPECT_EQ(waiting.wakes(), 1);
        // After close, the next poll must finish; the test checks only that it is ready, not its
        // result.
        p->close();
        auto end = op->poll(waiting.cx);
        ASSERT_TRUE(end);
    }
}

// Two notify_one calls before any read leave a single stored permit. The first read(5) ends empty
// at once, and the next read(1) waits until "z" arrives.
TEST(CancelRead, PermitsEndReadsAsStoredOrWhileWaiting) {
    auto p = loop_port();
    // A stored cancel ends the next read; two cancels store one.
    p->cancel_read.notify_one();
    p->cancel_read.notify_one();
    EXPECT_EQ(run(p->read(5)), ByteVec{});
    auto blocked = spawn_future(p->read(1));
    await_locked(p->read_lock);
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    feed(*p, "z");
    EXPECT_EQ(text(wait_bounded(blocked, "the read").value()), "z");

    // Single polls never consume it.
    p->cancel_read.notify_one();
    set_timeouts(*p, Seconds::from_int(0));
    EXPECT_EQ(run(p->read(5)), ByteVec{});
    set_timeouts(*p, std::nullopt);
    EXPECT_EQ(run(p->read_available(9)), ByteVec{});

    // A waiting read returns what it has.
    auto partial = spawn_future(p->read(10));
    feed(*p, "abc");
    // The test waits until the read has taken "abc" and is waiting for more, so the cancel ends a
    // partial read and that read returns its bytes.
    await_true([&] { return p->in_waiting().value() == 0; }, "the bytes to be read");
    std::this_thread::sleep_for(20ms);
    p->cancel_read.notify_one();
    EXPECT_EQ(text(wait_bounded(partial, "the read").value()), "abc");
}

// The first cancel ends the line "ab" early without ending readlines. "c\n" then forms a normal
// line, and the second cancel ends the next line with nothing, an empty line that ends readlines.
// Result: "ab", "c\n".
TEST(CancelRead, EndsOnlyTheLineItInterruptsInsideReadlines) {
    auto p = loop_port();
    auto lines = spawn_future(p->readlines(std::nullopt));
    feed(*p, "ab");
    await_true([&] { return p->in_waiting().value() == 0; }, "the bytes to be read");
    std::this_thread::sleep_for(20ms);
    p->cancel_read.notify_one();  // ends "ab"
    // Taken, then given time to end the line before the next bytes come.
    await_true([&] { return !p->cancel_read.has_permit(); }, "the cancel taken");
    std::this_thread::sleep_for(200ms);
    feed(*p, "c\n");
    await_true([&] { return p->in_waiting().value() == 0; }, "the bytes to be read");
    std::this_thread::sleep_for(20ms);
    p->cancel_read.notify_one();  // ends the empty line
    auto r = wait_bounded(lines, "readlines");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<ByteVec>{bytes("ab"), bytes("c\n")}));
}

// Each script arms one device failure. The call must return that failure (an empty read is
// reported as an io error with port::no_data_message) and the port must end up closed.
TEST(DeviceLoss, ReadsAndWritesThatLoseTheDeviceCloseThePort) {
    struct Case {
        const char* name;
        void (*arm)(Script&);
        bool write;
        SerialError error;
    } cases[] = {
        {"a read of no bytes", [](Script& s) { s.read_nothing = true; }, false,
         SerialError::io(std::string(port::no_data_message))},
        {"a read EIO", [](Script& s) { s.read_error = SerialError::os(EIO); }, false, SerialError::os(EIO)},
        {"a write ENXIO", [](Script& s) { s.write_error = SerialError::os(ENXIO); }, true, SerialError::os(ENXIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        auto p = scripted_port(script);
        c.arm(*script);
        // The write's count is mapped to an empty ByteVec so that both branches give the same
        // result type and share the error check.
        auto r = c.write ? run(p->write_with(bytes("x"), false)).transform([](std::size_t) { return ByteVec{}; })
                         : run(p->read(4));
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(p->is_open());
    }
}

TEST(Write, ZeroTimeoutTakesWhatTheQueueTakesAtOnce) {
    // Both an integer 0 and a float 0.0 must select the zero-timeout path.
    for (auto zero : {Seconds::from_int(0), Seconds::from_float(0.0)}) {
        SCOPED_TRACE(zero.is_int() ? "0" : "0.0");
        auto script = std::make_shared<Script>();
        // The expected counts add the script's detach_count of 7 to whatever the loopback queue
        // took. For example, the first write expects capacity minus the 1000 bytes fed, plus 7.
        script->detach_count = 7;
        auto p = scripted_port(script);
        set_timeouts(*p, std::nullopt, std::nullopt, zero);
        feed(*p, std::string(1000, 'a'));
        p->cancel_write.notify_one();  // never looked at on this path
        auto t0 = Clock::now();
        EXPECT_EQ(run(p->write_with(ByteVec(5000), false)), LoopbackPort::capacity - 1000 + 7);
        // The queue is already full, so this write's count is only the 7; the script records both
        // writes in detach_writes.
        EXPECT_EQ(run(p->write_with(ByteVec(10), false)), 7u);
        EXPECT_LT(since(t0), 2);
        EXPECT_EQ(script->detach_writes, 2);
        // The permit is still there for a write that races.
        set_timeouts(*p, std::nullopt);
        // With no write timeout, a write to the still-full queue returns 0 at once, which shows
        // the permit stored before both zero-timeout writes was still there.
        EXPECT_EQ(run(p->write_with(ByteVec(10), false)), 0u);
    }
}

TEST(Write, ADeadlineRaisesWriteTimeoutAndDiscardsTheCount) {
    // A tiny positive timeout is a deadline at the start, not the zero case.
    for (auto limit : {Seconds::from_float(1e-12), Seconds::from_float(0.2)}) {
        SCOPED_TRACE(limit.f);
        auto p = loop_port();
        set_timeouts(*p, std::nullopt, std::nullopt, limit);
        auto t0 = Clock::now();
        // 5000 bytes exceed what the loopback holds, so the write blocks until its deadline. The
        // result is a timeout error with no count, though the bytes that fit stay queued.
        auto r = run(p->write_with(ByteVec(5000), false));
        EXPECT_EQ(r.error(), SerialError::timeout("Write timeout"));
        // The 10 ms margin allows for clock rounding; for 1e-12 the lower bound is negative and
        // always met.
        EXPECT_GE(since(t0), limit.f - 0.01);
        EXPECT_LT(since(t0), 5);
        EXPECT_EQ(p->out_waiting(), LoopbackPort::capacity);  // the half that went stays sent
    }
}

TEST(Write, WithoutATimeoutItWaitsForTheReaderOrACancel) {
    auto p = loop_port();
    ByteVec data(10000);
    // Fills the bytes with i * 13 (kept to the low 8 bits by the cast), so a lost or reordered
    // byte in the 10000 shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    auto writer = spawn_future(p->write_with(data, false));
    await_true([&] { return p->out_waiting().value() == LoopbackPort::capacity; }, "a full queue");
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    // This one read of 10000 bytes drains the queue while the writer adds the rest, so both sides
    // finish together and every byte must arrive in order.
    auto got = run(p->read(data.size()));
    EXPECT_EQ(wait_bounded(writer, "the write"), data.size());
    EXPECT_EQ(got, data);

    auto blocked = spawn_future(p->write_with(ByteVec(5000), false));
    await_true([&] { return p->out_waiting().value() == LoopbackPort::capacity; }, "a full queue");
    std::this_thread::sleep_for(20ms);
    // The writer holds a full queue's worth sent; the cancel ends it with that count, not an
    // error.
    p->cancel_write.notify_one();
    EXPECT_EQ(wait_bounded(blocked, "the write"), LoopbackPort::capacity);
}

// The true argument marks a background write. It waits for room despite a zero write timeout and a
// stored cancel permit, and finishes only after the reader drains the queue.
TEST(Write, BackgroundIgnoresTheTimeoutAndTheCancel) {
    auto p = loop_port();
    set_timeouts(*p, std::nullopt, std::nullopt, Seconds::from_int(0));
    p->cancel_write.notify_one();
    auto writer = spawn_future(p->write_with(ByteVec(5000), true));
    await_true([&] { return p->out_waiting().value() == LoopbackPort::capacity; }, "a full queue");
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(run(p->read(5000)).value().size(), 5000u);
    EXPECT_EQ(wait_bounded(writer, "the write"), 5000u);
    // The permit was left for the next foreground write that races a full queue.
    feed(*p, std::string(LoopbackPort::capacity, 'f'));
    set_timeouts(*p, std::nullopt);
    EXPECT_EQ(run(p->write_with(ByteVec(10), false)), 0u);
}

// The script's cancel_writes counter goes up each time the write lock's holder finishes: an empty
// write, a full write, and a write the device takes nothing of.
TEST(Write, TheCancelHookRunsOnceForEveryWriteThatHeldTheLock) {
    auto script = std::make_shared<Script>();
    auto p = scripted_port(script);
    EXPECT_EQ(run(p->write_with({}, false)), 0u);
    EXPECT_EQ(script->cancel_writes, 1);
    EXPECT_EQ(run(p->write_with(bytes("abc"), false)), 3u);
    EXPECT_EQ(script->cancel_writes, 2);
    script->write_nothing = true;
    EXPECT_EQ(run(p->write_with(bytes("abc"), false)), 0u);
    EXPECT_EQ(script->cancel_writes, 3);
    script->write_nothing = false;

    // Queued for the lock when dropped: no hook.
    {
        // The held lock stays held until the end of the block, so queued can only wait for it;
        // both are dropped at the closing brace.
        auto held = p->write_lock.try_lock();
        Counted c;
        auto queued = p->write_with(bytes("q"), false);
        EXPECT_FALSE(queued.poll(c.cx));
    }
    EXPECT_EQ(script->cancel_writes, 3);

    // Dropped while blocked on the device: the hook runs.
    auto task = spawn(rt(), p->write_with(ByteVec(5000), false));
    await_true([&] { return p->out_waiting().value() == LoopbackPort::capacity; }, "a full queue");
    task.abort();
    await_true([&] { return script->cancel_writes == 4; }, "the hook");
    await_true([&] { return !p->write_lock.is_locked(); }, "the write lock");

    // Closed while blocked: the guard finds no back-end and calls nothing.
    ASSERT_TRUE(p->reset_output_buffer());
    auto closed = spawn_future(p->write_with(ByteVec(5000), false));
    await_true([&] { return p->out_waiting().value() == LoopbackPort::capacity; }, "a full queue");
    // Close ends the blocked write with not_open, and later writes fail the same way. The counter
    // stays at 4, so no hook ran for the closed device.
    p->close();
    EXPECT_EQ(wait_bounded(closed, "the write").error(), SerialError::not_open());
    EXPECT_EQ(run(p->write_with(bytes("abc"), false)).error(), SerialError::not_open());
    EXPECT_EQ(script->cancel_writes, 4);
}

// The flush stays pending while a write holds the write lock and is blocked. Once this thread's
// read drains the queue, the write finishes and then the flush succeeds. After close, flush fails
// with not_open.
TEST(Flush, OnTheLoopbackReturnsAtOnceButAfterTheRunningWrite) {
    auto p = loop_port();
    auto writer = spawn_future(p->write_with(ByteVec(5000), false));
    await_true([&] { return p->write_lock.is_locked(); }, "the write lock");
    auto flushed = spawn_future(p->flush());
    EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(run(p->read(5000)));
    EXPECT_EQ(wait_bounded(writer, "the write"), 5000u);
    EXPECT_TRUE(wait_bounded(flushed, "the flush"));
    p->close();
    EXPECT_EQ(run(p->flush()).error(), SerialError::not_open());
}

TEST(Flush, ADrainErrorIsReturnedAndItsDescriptorClosed) {
    int fds[2];
    // A pipe stands in for a device descriptor that tcdrain can be called on.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto script = std::make_shared<Script>();
    // F_DUPFD_CLOEXEC returns the lowest free descriptor, marked close-on-exec. Once the original
    // is closed, the drain owns the only write end.
    int dup = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
    ::close(fds[1]);
    script->drain = [dup]() -> Result<Drain> { return Drain(dup); };
    auto p = scripted_port(script);
    // A failed drain is returned as the call's error and does not close the port.
    EXPECT_EQ(run(p->flush()).error(), SerialError::os(ENOTTY));  // a pipe has no output to drain
    EXPECT_TRUE(p->is_open());
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);  // the only write end left was the drain's
    ::close(fds[0]);

    // A failure to obtain a drain handle is also returned as is.
    script->drain = []() -> Result<Drain> { return fail(SerialError::os(EMFILE)); };
    EXPECT_EQ(run(p->flush()).error(), SerialError::os(EMFILE));
}

// A 0.6 s break is on while a write waits: the read of "r" finishes before the break ends, and the
// write only after. The script's log records each on or off with its time.
TEST(Break, LastsItsDurationWithTheConditionOnWhileWritesWaitAndReadsGoOn) {
    auto script = std::make_shared<Script>();
    auto p = scripted_port(script);
    // Duration is whole seconds then nanoseconds, so this is 0.6 s.
    auto broke = spawn_future(p->send_break(Duration{0, 600'000'000}));
    await_true([&] { return p->state().break_condition; }, "the break");
    auto writer = std::async(std::launch::async, [&] {
        auto r = block_on(p->write_with(bytes("w"), false));
        return std::pair(r, Clock::now());
    });
    feed(*p, "r");
    auto read = run(p->read_available(10));
    auto read_at = Clock::now();
    EXPECT_EQ(text(read.value()), "r");
    EXPECT_TRUE(wait_bounded(broke, "the break"));
    auto [written, written_at] = wait_bounded(writer, "the write");
    EXPECT_EQ(written, 1u);
    EXPECT_FALSE(p->state().break_condition);
    auto log = script->break_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].first);
    EXPECT_FALSE(log[1].first);
    // The log's times must be at least 600 ms apart, which bounds how long the condition was on.
    EXPECT_GE(log[1].second - log[0].second, 600ms);
    EXPECT_LT(log[1].second - log[0].second, 5s);
    EXPECT_LT(read_at, log[1].second);
    EXPECT_GE(written_at, log[1].second);
}

// Covers a zero duration and a few milliseconds: each break must still log exactly one on followed
// by one off, at least d apart.
TEST(Break, ShortBreaksTurnOnThenOff) {
    for (auto d : {Duration{}, Duration::from_millis(3), Duration::from_millis(5), Duration::from_millis(7)}) {
        SCOPED_TRACE(d.nanos);
        auto script = std::make_shared<Script>();
        auto p = scripted_port(script);
        EXPECT_TRUE(run(p->send_break(d)));
        auto log = script->break_log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(log[0].first && !log[1].first);
        EXPECT_GE(log[1].second - log[0].second, std::chrono::nanoseconds(d.nanos));
    }
}

TEST(Break, AnEarlyEndTurnsTheConditionOff) {
    // The longest breaks cannot be represented on the clock: they last until ended.
    for (bool by_close : {false, true}) {
        // The three durations are a plain 30 s, a number of seconds beyond what a clock offset can
        // hold, and the largest Duration value; each must still end early when the break is
        // aborted or the port closed.
        for (auto d : {Duration{30, 0}, Duration{6'000'000'000, 0},
                       Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}}) {
            SCOPED_TRACE(testing::Message() << (by_close ? "close " : "abort ") << d.secs);
            auto script = std::make_shared<Script>();
            auto p = scripted_port(script);
            auto t0 = Clock::now();
            std::future<Status> result;
            TaskHandle task;
            if (by_close)
                result = spawn_future(p->send_break(d));
            else
                task = spawn(rt(), p->send_break(d));
            await_true([&] { return p->state().break_condition; }, "the break");
            std::this_thread::sleep_for(20ms);
            if (by_close) {
                p->close();
                EXPECT_EQ(wait_bounded(result, "the break").error(), SerialError::not_open());
            } else {
                task.abort();
            }
            // The break holds the write lock while it runs, as the writer in the first break test
            // shows, so its end is seen only when both the flag is clear and the lock is free.
            await_true([&] { return !p->state().break_condition && !p->write_lock.is_locked(); }, "the break's end");
            EXPECT_LT(since(t0), 10);
            auto log = script->break_log();
            // After a close there is no device left to turn off.
            ASSERT_EQ(log.size(), by_close ? 1u : 2u);
            if (!by_close) {
                EXPECT_FALSE(log[1].first);
            }
        }
    }
}

// The end of a break whose open was closed may come before or after the next
// open, and before or after that open's own break_condition. Whatever the
// order, the flag says what the new line was last told (nothing: no break),
// and the old break never reaches the new device.
TEST(Break, TheEndOfABreakOfAClosedOpenLeavesTheNextOpenAlone) {
    // End stands for a late set_break_condition_of(generation, false) on the closed open, Open for
    // opening a new scripted device, and SetOn for setting the break on that device.
    enum Step { End, Open, SetOn };
    const std::vector<Step> orders[] = {
        {End, Open}, {Open, End}, {End, Open, SetOn}, {Open, End, SetOn}, {Open, SetOn, End},
    };
    for (const auto& order : orders) {
        std::string name;
        for (Step s : order) name += s == End ? "end " : s == Open ? "open " : "set ";
        SCOPED_TRACE(name);
        auto old_script = std::make_shared<Script>();
        auto p = scripted_port(old_script);
        // generation identifies the open that is about to be closed. Calls carrying it must fail
        // with not_open once that open is gone, even after a new open.
        const auto generation = p->open_generation().value();
        ASSERT_TRUE(p->set_break_condition_of(generation, true));
        p->close();
        auto script = std::make_shared<Script>();
        bool set_on = false;
        for (Step s : order) {
            switch (s) {
                case End:
                    EXPECT_EQ(p->set_break_condition_of(generation, false).error(), SerialError::not_open());
                    break;
                case Open:
                    ASSERT_TRUE(p->open_backend(std::make_unique<ScriptedBackend>(script)));
                    break;
                case SetOn:
                    ASSERT_TRUE(p->set_break_condition(true));
                    set_on = true;
                    break;
            }
        }
        auto log = script->break_log();
        // The new device may only log the SetOn step, and the flag must match it, in whichever
        // order the old break's end came.
        ASSERT_EQ(log.size(), set_on ? 1u : 0u);
        EXPECT_EQ(p->state().break_condition, set_on);
        if (set_on) EXPECT_TRUE(log[0].first);
        // The old device logs only the on it was given before close; the late off never reaches
        // it.
        EXPECT_EQ(old_script->break_log().size(), 1u);
    }
}

// What the caller stores while closed is kept for the next open, also when a
// break of the last open ends meanwhile.
TEST(Break, TheEndOfABreakOfAClosedOpenKeepsWhatTheCallerStoredSince) {
    // For both values, what set_break_condition stores while closed survives the late off of the
    // old open, and the next open reports it.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        auto p = scripted_port(std::make_shared<Script>());
        const auto generation = p->open_generation().value();
        ASSERT_TRUE(p->set_break_condition_of(generation, true));
        p->close();
        ASSERT_TRUE(p->set_break_condition(on));
        EXPECT_EQ(p->set_break_condition_of(generation, false).error(), SerialError::not_open());
        EXPECT_EQ(p->state().break_condition, on);
        ASSERT_TRUE(p->open_backend(std::make_unique<ScriptedBackend>(std::make_shared<Script>())));
        EXPECT_EQ(p->state().break_condition, on);
    }
}

// With break_error set, turning the break on fails with EPERM. The device logged one attempt, and
// no off follows.
TEST(Break, AFailureToTurnItOnIsReturnedAndNothingTurnsItOff) {
    auto script = std::make_shared<Script>();
    script->break_error = SerialError::os(EPERM);
    auto p = scripted_port(script);
    EXPECT_EQ(run(p->send_break(Duration{1, 0})).error(), SerialError::os(EPERM));
    EXPECT_EQ(script->break_log().size(), 1u);
    EXPECT_TRUE(p->state().break_condition);  // stored as asked, as set_break_condition keeps it
    p->close();
    // A closed port refuses even a zero-length break.
    EXPECT_EQ(run(p->send_break(Duration{})).error(), SerialError::not_open());
}

// The test plays the device on the master end of a pseudo-terminal.
struct Pty {
    // slave is kept only long enough to learn the name; the port under test opens the slave by
    // name.
    int master = -1, slave = -1;
    std::string name;
    Pty() {
        char path[256];
        // A constructor cannot use gtest's ASSERT macros, so a failed openpty aborts the test run.
        if (::openpty(&master, &slave, path, nullptr, nullptr) != 0) std::abort();
        name = path;
        ::close(std::exchange(slave, -1));
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    // Reads until read returns 0 or -1. The master must be non-blocking for this to return once
    // nothing is left: an empty non-blocking master gives -1 (EAGAIN), where a blocking one would
    // wait.
    std::string drain_master() {
        std::string got;
        char buf[256];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
};

TEST(Close, EndsABlockedReadAndWriteInOtherThreadsAndThePortReopens) {
    // Nobody reads the master and it sends nothing: both directions stall.
    Pty pty;
    // No timeouts are set here, so the test depends on the open's default settings to leave both
    // calls blocked.
    auto p = PortCore::create();
    ASSERT_TRUE(p->set_port(pty.name));
    ASSERT_TRUE(p->open());
    std::promise<Result<ByteVec>> read_result;
    std::promise<Result<std::size_t>> write_result;
    auto read_done = read_result.get_future();
    auto write_done = write_result.get_future();
    std::thread reader([&] { read_result.set_value(block_on(p->read(10))); });
    // 1 MiB is far more than the pseudo-terminal buffers, so the write stalls.
    std::thread writer([&] { write_result.set_value(block_on(p->write_with(ByteVec(1u << 20), false))); });
    await_true([&] { return p->read_lock.is_locked() && p->write_lock.is_locked(); }, "both locks");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_done.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(write_done.wait_for(0s), std::future_status::timeout);
    auto t0 = Clock::now();
    // Close from this thread must end both blocked calls in other threads with not_open within 5
    // s, after which the port can be opened again.
    p->close();
    EXPECT_EQ(wait_bounded(read_done, "the read").error(), SerialError::not_open());
    EXPECT_EQ(wait_bounded(write_done, "the write").error(), SerialError::not_open());
    EXPECT_LT(since(t0), 5);
    reader.join();
    writer.join();
    ASSERT_TRUE(p->open());
    // The reopened port starts from an empty input queue, so read(2) sees only the "ok" the master
    // sends next.
    ASSERT_TRUE(p->reset_input_buffer());
    ASSERT_EQ(::write(pty.master, "ok", 2), 2);
    EXPECT_EQ(text(run(p->read(2)).value()), "ok");
}

TEST(PtyPort, LinesWriteFlushAndHangUp) {
    Pty pty;
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    auto p = PortCore::create();
    ASSERT_TRUE(p->set_port(pty.name));
    ASSERT_TRUE(p->open());
    set_timeouts(*p, Seconds::from_int(5));

    ASSERT_EQ(::write(pty.master, "one\ntwo", 7), 7);
    // readline stops after "one\n"; "two" stays for read(3).
    EXPECT_EQ(text(run(p->readline(std::nullopt)).value()), "one\n");
    EXPECT_EQ(text(run(p->read(3)).value()), "two");

    EXPECT_EQ(run(p->write_with(bytes("hello"), false)), 5u);
    EXPECT_TRUE(run(p->flush()));
    std::string got;
    // The written bytes may reach the master in pieces, so the test keeps adding what it drains
    // until at least five have arrived.
    await_true([&] { return (got += pty.drain_master()).size() >= 5; }, "the bytes on the master");
    EXPECT_EQ(got, "hello");

    // The hang-up reads as readiness without data: the read fails and closes the port.
    set_timeouts(*p, std::nullopt);
    auto reader = spawn_future(p->read(1));
    await_locked(p->read_lock);
    ::close(std::exchange(pty.master, -1));
    EXPECT_EQ(wait_bounded(reader, "the read").error(), SerialError::io(std::string(port::no_data_message)));
    EXPECT_FALSE(p->is_open());
    EXPECT_EQ(run(p->write_with(bytes("x"), false)).error(), SerialError::not_open());
}

// 20000 pattern bytes are sent through the pseudo-terminal and gathered by read_available at
// several limits; the bytes gathered must equal those sent, in order.
TEST(PtyPort, ReadAvailableGathersABurstExactlyAtAnyLimit) {
    const auto all = pattern(20000);
    for (std::uint64_t limit : {1u, 3000u, 4096u, 65536u}) {
        SCOPED_TRACE(limit);
        Pty pty;
        ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        auto p = PortCore::create();
        ASSERT_TRUE(p->set_port(pty.name));
        ASSERT_TRUE(p->open());
        ByteVec got;
        std::size_t written = 0;
        // Each read is bounded on its own and gives a byte at least, so the
        // loop ends; a bound on the whole burst (20000 reads at a limit of 1)
        // would only measure the machine.
        while (got.size() < all.size()) {
            // As much as the pty takes, then what one read gives.
            ssize_t n = written < all.size() ? ::write(pty.master, all.data() + written, all.size() - written) : 0;
            // A full non-blocking master returns -1 (EAGAIN), which counts as nothing written this
            // round.
            if (n > 0) written += static_cast<std::size_t>(n);
            auto r = run(p->read_available(limit));
            ASSERT_TRUE(r) << r.error().text();
            // Each round needs at least one byte and at most limit, so at a limit of 1 the loop
            // runs 20000 rounds and still ends.
            ASSERT_FALSE(r->empty());
            ASSERT_LE(r->size(), limit);
            got.insert(got.end(), r->begin(), r->end());
        }
        EXPECT_EQ(got, all);
    }
}

// ---- the fast path: calls done without an operation, and their hand-over ----

TEST(FastPath, BeginGivesWayToHoldersWaitersAndStoredCancels) {
    auto p = loop_port();
    set_timeouts(*p, Seconds::from_int(1));
    {
        // While the lock is held, begin_read must decline and leave the call to a full operation.
        auto held = p->read_lock.try_lock();
        EXPECT_FALSE(p->begin_read(nullptr)) << "lock held";
    }
    {
        // A queued waiter keeps its place even while the lock is free for a moment.
        auto held = p->read_lock.try_lock();
        // lock() returns an acquisition that joins the queue on its first poll, and stays pending
        // while the lock is held.
        auto queued = p->read_lock.lock();
        Waker none;
        Context cx(none);
        EXPECT_FALSE(queued.poll(cx));
        // Releasing the held lock passes it to the queued waiter, so the fast path still declines.
        held.reset();
        EXPECT_FALSE(p->begin_read(nullptr)) << "lock handed to a waiter";
    }
    // A stored write cancel makes begin_write decline without taking the permit, which stays for
    // the full write operation.
    p->cancel_write.notify_one();
    EXPECT_FALSE(p->begin_write(nullptr)) << "cancel stored";
    EXPECT_TRUE(p->cancel_write.has_permit()) << "and left stored";
    // On a port that was never opened, begin_read returns a value holding a NotOpen error rather
    // than declining, and leaves the lock free.
    auto closed = PortCore::create();
    auto b = closed->begin_read(nullptr);
    ASSERT_TRUE(b && !*b);
    EXPECT_EQ(b->error().kind(), SerialError::Kind::NotOpen);
    EXPECT_FALSE(closed->read_lock.is_locked());
}

TEST(FastPath, ReadHandsOverBytesLockAndDeadline) {
    auto p = loop_port();
    set_timeouts(*p, Seconds::from_int(2));
    feed(*p, "abc");
    auto b = begun_read(*p);
    ByteVec out;
    // fast_read takes the three queued bytes and returns Wait, because 10 were asked for and the 2
    // s deadline has not passed; the lock stays held for the hand-over.
    auto end = p->fast_read(b, 10, out, nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, port::Fast::Wait);
    EXPECT_EQ(text(out), "abc");
    EXPECT_TRUE(p->read_lock.is_locked());
    // Handed over after its deadline: the operation makes its last single
    // poll at once instead of counting the timeout again.
    std::this_thread::sleep_for(2050ms);
    feed(*p, "defg");
    auto t0 = Clock::now();
    // By now the deadline has passed, so read_from takes "defg" in one last attempt and returns
    // within 1 s, then releases the lock.
    auto r = run(p->read_from(std::move(b), 10, std::move(out)));
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), "abcdefg");
    EXPECT_LT(since(t0), 1);
    EXPECT_FALSE(p->read_lock.is_locked());
}

TEST(FastPath, ReadEndsItselfWhenTheDeadlineHasPassed) {
    auto p = loop_port();
    set_timeouts(*p, Seconds::from_int(0));
    feed(*p, "xy");
    auto b = begun_read(*p);
    ByteVec out;
    // With a zero timeout the deadline has passed at once, so fast_read returns Done with the two
    // queued bytes and does not hand over.
    auto end = p->fast_read(b, 5, out, nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, port::Fast::Done);
    EXPECT_EQ(text(out), "xy");
}

TEST(FastPath, CancelDuringTheHandedOverReadKeepsItsBytes) {
    auto p = loop_port();
    set_timeouts(*p, std::nullopt);
    feed(*p, "ab");
    auto b = begun_read(*p);
    ByteVec out;
    ASSERT_EQ(p->fast_read(b, 10, out, nullptr), port::Fast::Wait);
    // Handed over with "ab" and no timeout; the cancel 50 ms later ends the wait, and the bytes
    // already taken are returned.
    auto op = p->read_from(std::move(b), 10, std::move(out));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        p->cancel_read.notify_one();
    });
    auto r = run(std::move(op));
    later.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), "ab");
}

TEST(FastPath, ReadUntilStopsAtTheTerminatorAndLeavesTheRest) {
    auto p = loop_port();
    set_timeouts(*p, Seconds::from_int(1));
    feed(*p, "one\r\ntwo");
    auto b = begun_read(*p);
    ByteVec out;
    auto crlf = bytes("\r\n");
    // The fast call returns Done after "\r\n", leaving "two" (3 bytes) queued for a later read.
    ASSERT_EQ(p->fast_read_until(b, crlf, std::nullopt, false, out, nullptr), port::Fast::Done);
    EXPECT_EQ(text(out), "one\r\n");
    EXPECT_EQ(p->in_waiting().value(), 3u);
}

TEST(FastPath, AReopenedPortEndsTheReadWithNotOpen) {
    auto p = loop_port();
    set_timeouts(*p, std::nullopt);
    feed(*p, "a");
    // b was begun on the first open; after close and reopen, both the fast call and read_from must
    // fail with NotOpen and leave the new device's "new" queued.
    auto b = begun_read(*p);
    p->close();
    ASSERT_TRUE(p->open());
    feed(*p, "new");
    ByteVec out;
    auto end = p->fast_read(b, 1, out, nullptr);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), SerialError::Kind::NotOpen);
    auto r = run(p->read_from(std::move(b), 1, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SerialError::Kind::NotOpen);
    EXPECT_EQ(p->in_waiting().value(), 3u) << "the new back-end's bytes stay";
}

// room is set by feeding 4096 minus room bytes, so room 4 with no write timeout writes 4 of 10 and
// returns Wait to hand over, while a zero timeout writes the same 4 and returns Done.
TEST(FastPath, WritesByTimeout) {
    struct Case {
        const char* name;
        std::optional<Seconds> write_timeout;
        std::size_t room;  // free bytes in the loopback before the write
        port::Fast end;
        std::size_t written;
    };
    const Case cases[] = {
        {"fits", std::nullopt, 4096, port::Fast::Done, 10},
        {"zero timeout, partial", Seconds::from_int(0), 4, port::Fast::Done, 4},
        {"no timeout, partial", std::nullopt, 4, port::Fast::Wait, 4},
        {"timeout, full", Seconds::from_int(1), 0, port::Fast::Wait, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = loop_port();
        set_timeouts(*p, std::nullopt, std::nullopt, c.write_timeout);
        feed(*p, std::string(4096 - c.room, 'f'));
        auto b = p->begin_write(nullptr);
        ASSERT_TRUE(b && *b);
        std::size_t written = 0;
        auto data = bytes("0123456789");
        auto end = p->fast_write(**b, data, written, nullptr);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, c.end);
        EXPECT_EQ(written, c.written);
    }
}

TEST(FastPath, HandedOverWriteFinishesWithTheWholeCount) {
    auto p = loop_port();
    set_timeouts(*p, std::nullopt, std::nullopt, Seconds::from_int(2));
    // 4090 bytes leave room for 6, so fast_write writes "012345" and returns Wait.
    feed(*p, std::string(4090, 'f'));
    auto b = p->begin_write(nullptr);
    ASSERT_TRUE(b && *b);
    std::size_t written = 0;
    auto data = bytes("0123456789");
    ASSERT_EQ(p->fast_write(**b, data, written, nullptr), port::Fast::Wait);
    ASSERT_EQ(written, 6u);
    // write_from continues from written, so only "6789" is left to send, and the result counts all
    // 10.
    auto op = p->write_from(std::move(**b), data, written);
    std::thread drain([&] {
        std::this_thread::sleep_for(30ms);
        (void)p->reset_input_buffer();
    });
    auto r = run(std::move(op));
    drain.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 10u);
    EXPECT_EQ(p->in_waiting().value(), 4u) << "the tail only, written once";
}

// Threads racing fast attempts against each other and against operations
// that took over: every record arrives once, each writer's in its order.
TEST(FastPath, RacingThreadsKeepOrderAndCounts) {
    auto p = loop_port();
    set_timeouts(*p, secs(0.2));
    constexpr int records = 2000;
    auto write = [&](int first) {
        for (int i = first; i < records; i += 2) {
            char rec[5];
            // "%04d" needs four digits plus the terminating NUL, which fills the 5-byte buffer;
            // records below 2000 always fit in four digits.
            std::snprintf(rec, sizeof rec, "%04d", i);
            auto data = bytes(std::string_view(rec, 4));
            auto b = p->begin_write(nullptr);
            // When begin_write declines, the same four bytes go through a full write_with, which
            // must send all four.
            if (!b) {
                ASSERT_EQ(run(p->write_with(data, false)).value(), 4u);
                continue;
            }
            std::size_t written = 0;
            auto end = p->fast_write(**b, data, written, nullptr);
            ASSERT_TRUE(end);
            // Done means the fast call sent all four; Wait hands the rest to write_from, whose
            // count includes the bytes already sent.
            if (*end == port::Fast::Wait) ASSERT_EQ(run(p->write_from(std::move(**b), data, written)).value(), 4u);
        }
    };
    std::vector<int> seen[2];
    std::atomic<int> total{0};
    auto read = [&](std::vector<int>& mine) {
        // A reader stops once all records have been counted; a read that was under way can still
        // finish with nothing.
        while (total.load() < records) {
            ByteVec out;
            auto b = p->begin_read(nullptr);
            if (!b) {
                out = run(p->read(4)).value();
            } else {
                auto end = p->fast_read(**b, 4, out, nullptr);
                ASSERT_TRUE(end);
                if (*end == port::Fast::Wait) out = run(p->read_from(std::move(**b), 4, std::move(out))).value();
            }
            // An empty result means the 0.2 s timeout passed with no record, so the loop tries
            // again.
            if (out.empty()) continue;
            // Each record is written in one write of four bytes and read with a limit of four, so
            // a read returning data must return a whole record.
            ASSERT_EQ(out.size(), 4u);
            mine.push_back(std::stoi(text(out)));
            ++total;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(write, 0);
    threads.emplace_back(write, 1);
    threads.emplace_back(read, std::ref(seen[0]));
    threads.emplace_back(read, std::ref(seen[1]));
    for (auto& t : threads) t.join();
    std::vector<int> all(seen[0]);
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    // Sorting the records both readers saw must give exactly 0 to 1999, which rules out lost or
    // doubled records.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t(records));
    for (int i = 0; i < records; ++i) ASSERT_EQ(all[i], i);
    // Within one reader's list, the records of each parity, that is of each writer, must rise
    // strictly.
    for (const auto& got : seen)
        for (int parity : {0, 1}) {
            int last = -1;
            for (int r : got)
                if (r % 2 == parity) {
                    EXPECT_GT(r, last);
                    last = r;
                }
        }
}

}  // namespace
}  // namespace korvane

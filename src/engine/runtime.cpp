#include "engine/runtime.hpp"

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace korvane::runtime {

namespace {

constexpr int worker_count = 2;
constexpr auto pool_keep_alive = std::chrono::seconds(10);
constexpr auto stand_in_slice = std::chrono::milliseconds(20);
// How long a worker with an idle hook waits for a handler before it runs the
// hook. What the hook hands back costs ~0.15 ms to make again, so a stretch
// with longer gaps than this loses at most a few percent to it.
constexpr auto idle_after = std::chrono::milliseconds(10);

std::atomic<bool> g_started{false};
std::atomic<bool> g_forked{false};
std::atomic<unsigned> g_generation{0};
thread_local bool t_on_worker = false;
// A stand-in already covers this thread's current blocking wait.
thread_local bool t_covered = false;
// Within a ContinueHere scope, on a thread that runs the reactor for good
// (a stand-in may stop before its own queue has run).
thread_local bool t_continue_here = false;
thread_local bool t_worker_for_good = false;
// Set by when_idle(); run and cleared once this reactor thread is idle.
thread_local void (*t_idle_hook)() noexcept = nullptr;
// The signal mask of the thread that made the runtime, which every runtime
// thread has from its creation. Written once, before the first thread starts.
sigset_t g_maker_mask;

void run_idle_hook() noexcept {
    if (auto hook = std::exchange(t_idle_hook, nullptr)) hook();
}

void mark_forked() noexcept {
    if (!g_started.load(std::memory_order_relaxed)) return;
    g_forked.store(true, std::memory_order_relaxed);
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

// A runtime thread starts with the maker's mask, as a thread the maker
// started would, and never changes it: each change makes the kernel look at
// the process's pending signals for this thread, which then takes one queued
// for the main thread. Given at creation, so the creator's mask is left alone.
void start_thread(std::move_only_function<void()> body) {
    using Body = std::move_only_function<void()>;
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) throw std::system_error(e, std::generic_category());
    struct Attr {
        pthread_attr_t* a;
        ~Attr() { pthread_attr_destroy(a); }
    } attr_guard{&attr};
    if (int e = pthread_attr_setsigmask_np(&attr, &g_maker_mask)) throw std::system_error(e, std::generic_category());
    auto* job = new Body(std::move(body));
    pthread_t t;
    int e = pthread_create(
        &t, &attr,
        [](void* arg) noexcept -> void* {
            std::unique_ptr<Body> job(static_cast<Body*>(arg));
            (*job)();
            return nullptr;
        },
        job);
    if (e) {
        delete job;
        throw std::system_error(e, std::generic_category());
    }
    // Named from here, so it carries the name from the moment it is seen;
    // detached only then, while the handle is sure to be valid.
    pthread_setname_np(t, "korvane");
    pthread_detach(t);
}

}  // namespace

struct Runtime::Impl {
    asio::io_context io{worker_count};
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};

    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::deque<std::pair<std::uint64_t, std::move_only_function<void()>>> jobs;
    std::uint64_t next_job = 0;
    std::size_t idle = 0;

    void work() {
        t_on_worker = true;
        t_worker_for_good = true;
        for (;;) {
            try {
                // One handler at a time, so the worker sees when it runs out
                // of work; it blocks without a deadline while nothing is kept.
                for (;;) {
                    if (!t_idle_hook) {
                        if (io.run_one() == 0) return;
                    } else if (io.run_one_for(idle_after) == 0) {
                        if (io.stopped()) return;
                        run_idle_hook();
                    }
                }
            } catch (...) {
                // A handler's fault must not take a worker away.
            }
        }
    }

    void pool_thread() {
        std::unique_lock l(pool_mutex);
        for (;;) {
            while (jobs.empty()) {
                ++idle;
                bool got = pool_cv.wait_for(l, pool_keep_alive, [&] { return !jobs.empty(); });
                --idle;
                if (!got) return;
            }
            auto job = std::move(jobs.front().second);
            jobs.pop_front();
            l.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;
            l.lock();
        }
    }
};

Runtime::Runtime() : impl_(new Impl), pid_(getpid()) {
    pthread_sigmask(SIG_SETMASK, nullptr, &g_maker_mask);
    for (int i = 0; i < worker_count; ++i) start_thread([impl = impl_] { impl->work(); });
}

struct Starter {
    static Runtime* make() { return new Runtime; }  // never deleted, see ~Runtime
};

asio::io_context& Runtime::io() noexcept { return impl_->io; }

void Runtime::post(std::move_only_function<void()> job) {
    if (g_forked.load(std::memory_order_relaxed)) return;
    // A continuation goes to this thread's own queue when it runs the reactor.
    if (t_continue_here && t_worker_for_good)
        asio::defer(impl_->io, std::move(job));
    else
        asio::post(impl_->io, std::move(job));
}

Status Runtime::spawn_blocking(std::move_only_function<void()> job) {
    if (g_forked.load(std::memory_order_relaxed)) return fail(SerialError::forked());
    std::uint64_t id;
    bool grow;
    {
        std::lock_guard g(impl_->pool_mutex);
        id = impl_->next_job++;
        impl_->jobs.emplace_back(id, std::move(job));
        grow = impl_->jobs.size() > impl_->idle;
        if (!grow) impl_->pool_cv.notify_one();
    }
    if (!grow) return {};
    try {
        start_thread([impl = impl_] { impl->pool_thread(); });
        return {};
    } catch (const std::system_error& e) {
        std::move_only_function<void()> orphan;
        {
            std::lock_guard g(impl_->pool_mutex);
            for (auto it = impl_->jobs.begin(); it != impl_->jobs.end(); ++it) {
                if (it->first == id) {
                    orphan = std::move(it->second);
                    impl_->jobs.erase(it);
                    break;
                }
            }
        }
        // Taken by a thread that came free meanwhile: it runs after all.
        if (!orphan) return {};
        return fail(SerialError::io(e.what(), e.code().value()));
    }
}

namespace {

Result<Runtime*> start() {
    try {
        Runtime* rt = nullptr;
        // The child handler is registered before any thread exists to fork under.
        static const int registered = pthread_atfork(nullptr, nullptr, mark_forked);
        (void)registered;
        g_started.store(true);
        rt = Starter::make();
        return rt;
    } catch (const std::system_error& e) {
        std::optional<std::int32_t> code;
        if (e.code().category() == std::system_category() || e.code().category() == std::generic_category())
            code = e.code().value();
        return fail(SerialError::io(std::string("failed to start the runtime: ") + e.what(), code));
    } catch (const std::exception& e) {
        return fail(SerialError::io(std::string("failed to start the runtime: ") + e.what()));
    }
}

}  // namespace

Result<Runtime*> runtime() {
    // The child handler sets the flag; no system call on this path. Asked
    // first: a child never waits on a start a parent thread was making.
    if (g_forked.load(std::memory_order_relaxed)) return fail(SerialError::forked());
    // Concurrent first callers wait for the one start; its outcome is final.
    static const Result<Runtime*>* cell = new Result<Runtime*>(start());
    return *cell;
}

bool started() noexcept { return g_started.load(); }
bool forked() noexcept { return g_forked.load(std::memory_order_relaxed); }
unsigned fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }
bool on_worker() noexcept { return t_on_worker; }

void end_copied_thread() noexcept {
    // Not pthread_exit: its unwinding cannot pass the frames below, and
    // returning to them would run the runtime's own loop in the child.
    for (;;) ::syscall(SYS_exit, 0);
}

bool when_idle(void (*hook)() noexcept) noexcept {
    if (!t_on_worker) return false;
    t_idle_hook = hook;
    return true;
}

ContinueHere::ContinueHere() noexcept : outer_(std::exchange(t_continue_here, true)) {}
ContinueHere::~ContinueHere() { t_continue_here = outer_; }

namespace {
std::atomic<void* (*)() noexcept> g_batch_open{nullptr};
std::atomic<void (*)(void*) noexcept> g_batch_close{nullptr};
}  // namespace

void set_completion_batch_hooks(CompletionBatchHooks hooks) noexcept {
    g_batch_close.store(hooks.close, std::memory_order_relaxed);
    g_batch_open.store(hooks.open, std::memory_order_release);
}

CompletionBatch::CompletionBatch() noexcept {
    if (auto open = g_batch_open.load(std::memory_order_acquire)) held_ = open();
}

CompletionBatch::~CompletionBatch() {
    if (held_) g_batch_close.load(std::memory_order_relaxed)(held_);
}

BlockInPlace::BlockInPlace() {
    if (!t_on_worker || t_covered) return;
    auto rt = runtime();
    if (!rt) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto stand_in = [done, io = &(*rt)->io()] {
        t_on_worker = true;
        while (!done->load(std::memory_order_acquire))
            if (io->run_one_for(stand_in_slice) == 0) run_idle_hook();
        // Back to the pool, where nothing runs the hook.
        run_idle_hook();
        t_on_worker = false;
    };
    if ((*rt)->spawn_blocking(std::move(stand_in))) {
        done_ = std::move(done);
        t_covered = true;
    }
}

BlockInPlace::~BlockInPlace() {
    if (!done_) return;
    t_covered = false;
    done_->store(true, std::memory_order_release);
}

}  // namespace korvane::runtime

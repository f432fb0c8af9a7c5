/*
 * Connects engine operations to Python: each OpFuture shares a Shared completion state (mutex,
 * stored outcome, abort handle, awaiters, done-callbacks and a cached exception) with the task
 * that ends it. complete() stores the outcome once under the lock and wakes blocked waiters. It
 * then delivers to each awaiting asyncio future and done-callback, either at once or, inside a
 * DeliveryBatch, later or on a runtime worker. The korvane.aio.Future type wraps an OpFuture and
 * offers done/result/exception/cancel, a blocking wait, callbacks and await; awaiting one that is
 * already done returns a Ready object instead of an asyncio future. Awaiters and callbacks are
 * only taken out of the state while attached, and in a forked child the state is never locked for
 * traversal or dropping.
 */
#include "module/future.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <thread>

#include "engine/async/task.hpp"
#include "module/capi/args.hpp"
#include "module/capi/call.hpp"
#include "module/capi/entry.hpp"
#include "module/capi/keep_error.hpp"
#include "module/capi/once.hpp"
#include "module/capi/thread.hpp"
#include "engine/runtime.hpp"
#include "engine/settings.hpp"

namespace korvane {

using py::Ref;

namespace {

// asyncio's functions and classes looked up once per process (borrowed).
py::OnceCell get_running_loop_cell, running_loop_cell, cancelled_error_cell, context_kwnames_cell;
// The raising variant: await uses it, so awaiting outside a running loop fails with asyncio's own
// error.
PyObject* get_running_loop() {
    return get_running_loop_cell.get([] { return py::import_attr("asyncio", "get_running_loop"); });
}
// The running loop or None, without raising.
PyObject* running_loop() {
    return running_loop_cell.get([] { return py::import_attr("asyncio", "_get_running_loop"); });
}
// The keyword names of a call that passes context= alone.
PyObject* context_kwnames() {
    // Used as the kwnames of a vectorcall whose last argument is the context, so the tuple is
    // built once and shared by every call.
    return context_kwnames_cell.get([] { return Ref::steal(PyTuple_Pack(1, py::name<"context">())); });
}
PyObject* cancelled_error() {
    return cancelled_error_cell.get([] { return py::import_attr("asyncio", "CancelledError"); });
}

// The exception now set, taken out of the indicator.
Ref take_raised() noexcept {
    // Always hands back an exception: with the indicator empty it makes a SystemError, so callers
    // that build a Conversion never get a null object by this path.
    PyObject* e = PyErr_GetRaisedException();
    if (!e) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        e = PyErr_GetRaisedException();
    }
    return Ref::steal_or_null(e);
}

}  // namespace

// Each alternative of the variant has its own overload; an Object that is empty or holds nothing
// becomes None rather than a null reference.
Ref Outcome::to_py() const {
    struct Visitor {
        Ref operator()(None) const { return Ref::borrow(Py_None); }
        Ref operator()(Count n) const { return Ref::steal(PyLong_FromSize_t(n)); }
        Ref operator()(const ByteVec& b) const {
            return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                        static_cast<Py_ssize_t>(b.size())));
        }
        Ref operator()(const Lines& lines) const {
            // The list is created with empty slots; each element is filled by the ByteVec overload
            // and its reference is moved into the slot, which PyList_SET_ITEM takes over.
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lines.size())));
            for (std::size_t i = 0; i < lines.size(); ++i) {
                Ref b = (*this)(lines[i]);
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b.release());
            }
            return list;
        }
        Ref operator()(const Object& o) const { return Ref::borrow(o && o->get() ? o->get() : Py_None); }
    };
    return std::visit(Visitor{}, value);
}

// Callable only on an rvalue, because the object is moved out; an exception goes back into the
// indicator and is thrown as ErrorAlreadySet, so the entry wrapper returns null to Python.
Ref Conversion::into_value() && {
    if (is_exception) {
        PyErr_SetRaisedException(object.release());
        throw py::ErrorAlreadySet{};
    }
    return std::move(object);
}

namespace future {

// Never raises: a failed call, including a C++ exception turned into a Python error, and a None
// result all come back as a null Ref, with the error cleared.
Ref current_loop() noexcept {
    PyObject* running = nullptr;
    try {
        running = PyObject_CallNoArgs(running_loop());
    } catch (...) {
        py::raise_current();
    }
    if (!running) PyErr_Clear();
    if (running == Py_None) Py_CLEAR(running);
    return Ref::steal_or_null(running);
}

bool runs_here(PyObject* loop) noexcept {
    Ref running = current_loop();
    return running && running.get() == loop;
}

// The abort handle is copied under the lock and called outside it. There is nothing to hand over
// for a parent's operation, or once complete() has moved the handle out, and then the result is
// nullopt.
std::optional<std::chrono::steady_clock::time_point> hand_over(const std::shared_ptr<Shared>& shared,
                                                               const void* loop_here, bool waits) noexcept {
    // A parent's operation is never polled here: its port is the parent's.
    if (shared->parents()) return std::nullopt;
    std::shared_ptr<AbortHandle> handle;
    {
        std::lock_guard lock(shared->mutex);
        handle = shared->state.abort;
    }
    if (!handle) return std::nullopt;
    return handle->hand_over(loop_here, waits);
}

// An operation that is not yet stored may be ended by the hand-over itself, so the stored state is
// read a second time.
const OpResult* look(const std::shared_ptr<Shared>& shared) noexcept {
    if (const OpResult* done = shared->stored()) return done;
    // Asked from outside the loop it may wait on, it must end without that
    // loop; past its deadline, it ends now, so this look sees it ended.
    hand_over(shared, current_loop().get());
    return shared->stored();
}

// call_soon only on the loop's own thread; from any other thread call_soon_threadsafe, which also
// wakes the loop.
PyObject* scheduler_for(PyObject* loop) {
    return runs_here(loop) ? py::name<"call_soon">() : py::name<"call_soon_threadsafe">();
}

namespace {

// Runs or schedules one callback; every failure goes to the unraisable hook.
// Method is the name of the loop's method that schedules it; null picks it
// by the thread.
void run_or_report(const Callback& cb, PyObject* method) noexcept {
    // With a loop, the method is called with the loop as self and fn and future as positional
    // arguments, so nargs is 3, followed by context as the single keyword. Without a loop,
    // context.run(fn, future) runs it on this thread. The returned handle or result is dropped.
    try {
        if (cb.loop) {
            if (!method) method = scheduler_for(cb.loop.get());
            PyObject* argv[] = {cb.loop.get(), cb.fn.get(), cb.future.get(), cb.context.get()};
            Ref handle = Ref::steal(PyObject_VectorcallMethod(method, argv, 3, context_kwnames()));
        } else {
            Ref r = py::call_method<"run">(cb.context.get(), cb.fn.get(), cb.future.get());
        }
    } catch (...) {
        // A C++ exception is first turned into the Python error that the unraisable hook then
        // reports with fn as the object.
        py::raise_current();
        PyErr_WriteUnraisable(cb.fn.get());
    }
}

// The callable a loop runs to settle one awaiter: self is (future, object, is_exception).
PyObject* schedule_call(PyObject* self, PyObject*) {
    return py::entry([&]() -> PyObject* {
        // The tuple holds the conversion's object and a bool; the flag is read back by comparing
        // with Py_True.
        Conversion c{Ref::borrow(PyTuple_GET_ITEM(self, 1)), PyTuple_GET_ITEM(self, 2) == Py_True};
        settle(PyTuple_GET_ITEM(self, 0), c);
        Py_RETURN_NONE;
    });
}
// METH_NOARGS with the tuple as self: the loop calls it with no arguments, and all its data
// travels in self.
PyMethodDef schedule_def = {"schedule", schedule_call, METH_NOARGS, nullptr};

// The PyCFunction keeps its own reference to the tuple, so the local Ref can be released when this
// returns.
Ref make_schedule(PyObject* asyncio_future, const Conversion& c) {
    Ref self = Ref::steal(PyTuple_Pack(3, asyncio_future, c.object.get(), c.is_exception ? Py_True : Py_False));
    return Ref::steal(PyCFunction_New(&schedule_def, self.get()));
}

}  // namespace

// Rebuilds the mutex and condition in place when the stored generation differs from now. One
// thread wins the exchange to now|remaking and rebuilds; the others yield until the plain value
// appears. For example, stored 3 and now 4: the winner stores 4|remaking, constructs both, then
// publishes 4.
void StateLock::adopt_slow(unsigned now) noexcept {
    for (;;) {
        unsigned seen = generation_.load(std::memory_order_acquire);
        if (seen == now) return;
        if (seen == (now | remaking)) {
            std::this_thread::yield();  // another thread here is making them
            continue;
        }
        // A weak exchange may fail spuriously or lose to another thread; either way the loop reads
        // the word again.
        if (!generation_.compare_exchange_weak(seen, now | remaking, std::memory_order_acquire)) continue;
        std::construct_at(&mutex_);
        std::construct_at(&condition_);
        generation_.store(now, std::memory_order_release);
        return;
    }
}

namespace {
// The innermost open batch on this thread; batches nest through outer_ and are restored in reverse
// order.
thread_local DeliveryBatch* t_batch = nullptr;
void deliver(const std::shared_ptr<Shared>& shared) noexcept;
}  // namespace

// A nested batch sends to a worker if it or any enclosing batch does.
DeliveryBatch::DeliveryBatch(To to) noexcept
    : outer_(t_batch), to_worker_(to == To::Worker || (outer_ && outer_->to_worker_)) {
    t_batch = this;
}

// t_batch is restored first, so the deliveries below cannot be held again by this same batch.
DeliveryBatch::~DeliveryBatch() {
    t_batch = outer_;
    if (held_.empty()) return;
    if (to_worker_) {
        if (auto rt = runtime::runtime()) {
            try {
                (*rt)->post([held = std::move(held_)] {
                    for (auto& s : held) deliver(s);
                });
                return;
            } catch (...) {
                // Out of memory for the job: delivered here rather than lost.
            }
        }
    }
    for (auto& s : held_) deliver(s);
}

// Holds only when the batch goes to a worker or this thread has no thread state, since delivering
// here would then have to attach. False, including when the push fails, tells the caller to
// deliver at once.
bool DeliveryBatch::hold(const std::shared_ptr<Shared>& shared) noexcept {
    DeliveryBatch* batch = t_batch;
    if (!batch || !(batch->to_worker_ || PyThreadState_GetUnchecked() == nullptr)) return false;
    try {
        batch->held_.push_back(shared);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {
// The engine's completion batches (a worker ending many overdue operations)
// are delivery batches.
void* open_batch() noexcept {
    // Heap-allocated because the engine only keeps an opaque pointer between its open and close
    // hooks.
    try {
        return new DeliveryBatch;
    } catch (...) {
        return nullptr;  // each delivers as it completes
    }
}
void close_batch(void* batch) noexcept { delete static_cast<DeliveryBatch*>(batch); }
// The hooks are registered during static initialization; the bool exists only to run that call.
[[maybe_unused]] const bool batch_hooks_set =
    (runtime::set_completion_batch_hooks({open_batch, close_batch}), true);
}  // namespace

// The first result wins and any later call returns false. The abort handle is moved out, so
// hand_over and cancel_shared find none afterwards. It is dropped and waiters are notified only
// after the lock is released.
bool complete(const std::shared_ptr<Shared>& shared, OpResult result) noexcept {
    std::shared_ptr<AbortHandle> abort;
    bool deliver;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->state.outcome) return false;
        abort = std::move(shared->state.abort);
        // Stored once and never replaced, so it can be read after the unlock.
        shared->state.outcome.emplace(std::move(result));
        // Delivery is needed only if someone is listed; callbacks and waiters added after this
        // point see the outcome and settle on their own.
        deliver = !shared->state.waiters.empty() || !shared->state.callbacks.empty();
    }
    abort.reset();
    shared->mutex.notify_all();
    // Inside a batch that accepts it, delivery happens when the batch closes; otherwise here, on
    // the completing thread.
    if (!deliver || DeliveryBatch::hold(shared)) return true;
    future::deliver(shared);
    return true;
}

namespace {
void deliver(const std::shared_ptr<Shared>& shared) noexcept {
    py::Attached attached;
    // If attaching fails during finalization, nothing is taken out: waiters and callbacks stay in
    // the state.
    if (!attached.ok()) return;  // the references go with the state, without the interpreter
    // Taken out only once attached: the collector sees these references
    // through the Future object, and must not see them vanish mid-collection.
    std::vector<Waiter> waiters;
    std::vector<std::shared_ptr<Callback>> callbacks;
    {
        std::lock_guard lock(shared->mutex);
        waiters.swap(shared->state.waiters);
        callbacks.swap(shared->state.callbacks);
    }
    // Read without the lock because complete() stores it once and never replaces it.
    const OpResult& stored = *shared->state.outcome;
    for (auto& w : waiters) {
        try {
            // A closed loop would reject the scheduling call, so its waiter is skipped. An error
            // while checking is reported, and the waiter is skipped as well.
            Ref closed = py::call_method<"is_closed">(w.loop.get());
            if (py::check(PyObject_IsTrue(closed.get()))) continue;
        } catch (...) {
            py::raise_current();
            PyErr_WriteUnraisable(nullptr);
            continue;
        }
        // Converted once per waiter: a cancellation makes a fresh exception each time, while other
        // errors share the cached instance.
        Conversion c = to_python(shared, stored);
        try {
            Ref schedule = make_schedule(w.future.get(), c);
            PyObject* argv[] = {w.loop.get(), schedule.get()};
            Ref r = Ref::steal(PyObject_VectorcallMethod(scheduler_for(w.loop.get()), argv, 2, nullptr));
        } catch (...) {
            py::raise_current();
            PyErr_WriteUnraisable(nullptr);
        }
        // Released while still attached, so the last references drop with the interpreter held.
        w.loop.reset();
        w.future.reset();
    }
    // Each callback picks call_soon or call_soon_threadsafe by comparing its loop with the loop
    // running on this thread.
    for (auto& cb : callbacks) run_or_report(*cb, nullptr);
    // Cleared here, while attached, rather than at scope exit after the Attached guard is gone.
    waiters.clear();
    callbacks.clear();
}
}  // namespace

// Visits only entries registered through the given loop, so that loop's registration reports them.
// A forked child visits nothing, because a parent's worker may have held the lock forever.
int visit_through(Shared& shared, const void* loop, visitproc visit, void* arg) {
    if (runtime::forked()) return 0;
    std::lock_guard lock(shared.mutex);
    auto& st = shared.state;
    // Listed until the completing thread takes them out, attached: a worker
    // that stores the outcome detached must not change what a collection
    // running meanwhile sees between its two walks of the graph.
    for (auto& w : st.waiters) {
        if (w.loop.get() != loop) continue;
        Py_VISIT(w.loop.get());
        Py_VISIT(w.future.get());
    }
    for (auto& cb : st.callbacks) {
        if (!cb->held || cb->via != loop) continue;
        Py_VISIT(cb->fn.get());
        Py_VISIT(cb->future.get());
        Py_VISIT(cb->context.get());
        Py_VISIT(cb->loop.get());
    }
    return 0;
}

// Moves this loop's entries out under the lock; the two local vectors free them at return, outside
// the lock. Once an outcome is stored, the completing thread owns them and nothing is moved.
void drop_through(Shared& shared, const void* loop) noexcept {
    if (runtime::forked()) return;
    std::vector<Waiter> waiters;
    std::vector<std::shared_ptr<Callback>> callbacks;
    try {
        std::lock_guard lock(shared.mutex);
        auto& st = shared.state;
        if (st.outcome) return;
        // A stable partition keeps the remaining entries in their original order at the front; the
        // matching tail is then moved out and erased.
        auto other_w = std::stable_partition(st.waiters.begin(), st.waiters.end(),
                                             [&](const Waiter& w) { return w.loop.get() != loop; });
        std::move(other_w, st.waiters.end(), std::back_inserter(waiters));
        st.waiters.erase(other_w, st.waiters.end());
        auto other_cb = std::stable_partition(st.callbacks.begin(), st.callbacks.end(),
                                              [&](const auto& cb) { return !cb->held || cb->via != loop; });
        std::move(other_cb, st.callbacks.end(), std::back_inserter(callbacks));
        st.callbacks.erase(other_cb, st.callbacks.end());
    } catch (...) {
        // Out of memory moving them out: they stay, as roots.
    }
    // Released here, outside the lock.
}

// The handle is copied before complete(), which moves it out. It is aborted only if this call's
// cancellation is the one stored; a lost race returns false.
bool cancel_shared(const std::shared_ptr<Shared>& shared) noexcept {
    std::shared_ptr<AbortHandle> handle;
    {
        std::lock_guard lock(shared->mutex);
        handle = shared->state.abort;
    }
    bool done = complete(shared, std::unexpected(SerialError::cancelled()));
    if (done && handle) handle->abort();
    return done;
}

// One exception instance per state, made on first need. Two threads may both build one; the first
// to store it wins, and both return the stored instance.
Ref exception_object(const std::shared_ptr<Shared>& shared, const SerialError& error) {
    {
        std::lock_guard lock(shared->mutex);
        if (shared->state.cached_exception) return Ref::borrow(shared->state.cached_exception.get());
    }
    py::raise(error);
    Ref made = take_raised();
    Ref stored;
    {
        std::lock_guard lock(shared->mutex);
        // Ref(made) adds a reference for the SendRef, so `made` keeps its own until the function
        // returns.
        if (!shared->state.cached_exception) shared->state.cached_exception = py::SendRef(Ref(made));
        stored = Ref::borrow(shared->state.cached_exception.get());
    }
    return stored;  // `made` is released here if another thread stored first
}

// Never throws: any failure while converting becomes an exception Conversion holding the error
// that was raised.
Conversion to_python(const std::shared_ptr<Shared>& shared, const OpResult& result) noexcept {
    try {
        if (result) return Conversion{result->to_py(), false};
        // A cancellation is not cached: each caller gets a new CancelledError.
        if (result.error().kind() == SerialError::Kind::Cancelled) {
            py::raise(result.error());
            return Conversion{take_raised(), true};
        }
        Ref instance = exception_object(shared, result.error());
        // with_traceback(None) returns the same instance with its traceback cleared, so a
        // traceback left by an earlier raise does not build up on the shared instance.
        Ref cleared = py::call_method<"with_traceback">(instance.get(), Py_None);
        return Conversion{std::move(cleared), true};
    } catch (...) {
        py::raise_current();
        return Conversion{take_raised(), true};
    }
}

// A future that is already done, for example cancelled by its task, is left as it is. A
// CancelledError becomes the future's own cancel(); any other exception is passed to
// set_exception.
void settle(PyObject* asyncio_future, const Conversion& c) {
    Ref done = py::call_method<"done">(asyncio_future);
    if (py::check(PyObject_IsTrue(done.get()))) return;
    Ref r;
    if (c.is_exception) {
        if (PyErr_GivenExceptionMatches(c.object.get(), cancelled_error()))
            r = py::call_method<"cancel">(asyncio_future);
        else
            r = py::call_method<"set_exception">(asyncio_future, c.object.get());
    } else {
        r = py::call_method<"set_result">(asyncio_future, c.object.get());
    }
}

// Waits at most one slice and returns true once an outcome is stored. The slice is 50 ms, cut to
// the time left before the deadline (never below zero) and before the due time. For example, a
// deadline 20 ms away and a due time 5 ms away give a 5 ms slice.
bool wait_slice(const std::shared_ptr<Shared>& shared,
                const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    using namespace std::chrono;
    // What is due is ended by this wait, not left to a worker that may
    // never be free while the wait lasts.
    auto due = hand_over(shared, nullptr, true);
    py::Detached detached;
    // An operation whose task could not be scheduled ends here, with no lock
    // held; what it delivers is a worker's to run.
    {
        // This thread is detached, so anything these tasks complete is held and delivered by a
        // worker.
        DeliveryBatch look(DeliveryBatch::To::Worker);
        end_orphaned_tasks();
    }
    auto now = steady_clock::now();
    nanoseconds slice = milliseconds(50);
    if (deadline) slice = std::clamp<nanoseconds>(*deadline - now, nanoseconds(0), slice);
    if (due && *due > now) slice = std::min<nanoseconds>(slice, *due - now);
    std::unique_lock lock(shared->mutex);
    // The predicate is checked under the lock, so an outcome stored just before the wait is not
    // missed.
    shared->mutex.wait_until(lock, now + slice, [&] { return shared->state.outcome.has_value(); });
    return shared->state.outcome.has_value();
}

}  // namespace future

OpFuture OpFuture::resolved(OpResult result) {
    auto shared = std::make_shared<Shared>();
    shared->state.outcome.emplace(std::move(result));
    return OpFuture(std::move(shared));
}

OpFuture OpFuture::pending() { return OpFuture(std::make_shared<Shared>()); }

// Once completed, the handle is dropped at once, as complete() would have dropped it.
void OpFuture::set_abort(std::shared_ptr<AbortHandle> abort) const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.outcome) shared_->state.abort = std::move(abort);
}

// Without a result, a parent's operation raises the forked error; any other operation raises
// asyncio's InvalidStateError.
Ref OpFuture::result() const {
    const OpResult* done = future::look(shared_);
    if (!done) {
        if (shared_->parents()) throw SerialError::forked();
        Ref type = py::import_attr("asyncio", "InvalidStateError");
        PyErr_SetString(type.get(), "Result is not ready.");
        throw py::ErrorAlreadySet{};
    }
    return future::to_python(shared_, *done).into_value();
}

// Waits in slices and checks signals between them. On a signal error, the operation is cancelled
// and the signal's exception is raised again.
Ref OpFuture::block() const {
    if (!shared_->stored() && shared_->parents()) throw SerialError::forked();
    // On a runtime worker (a done-callback that waits), another thread drives
    // the reactor meanwhile, or the operation waited for could never finish.
    runtime::BlockInPlace stand_in;
    while (!future::wait_slice(shared_, std::nullopt)) {
        if (PyErr_CheckSignals() < 0) {
            // The pending exception is taken out before cancelling, because cancel_shared may
            // deliver and run Python, which would otherwise meet or replace it.
            Ref exc = take_raised();
            future::cancel_shared(shared_);
            PyErr_SetRaisedException(exc.release());
            throw py::ErrorAlreadySet{};
        }
    }
    return result();
}

// held is true whenever a loop is given; via is that loop, or else the caller's via. If the
// operation is already done, the callback runs now instead of being listed.
void OpFuture::register_callback(PyObject* future_object, PyObject* fn, PyObject* context, PyObject* loop,
                                 bool held, const void* via) const {
    auto cb = std::make_shared<future::Callback>();
    cb->fn = py::SendRef(Ref::borrow(fn));
    cb->future = py::SendRef(Ref::borrow(future_object));
    cb->context = py::SendRef(Ref::borrow(context));
    if (loop) cb->loop = py::SendRef(Ref::borrow(loop));
    cb->held = held || loop;
    cb->via = loop ? loop : via;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->state.outcome) {
            shared_->state.callbacks.push_back(std::move(cb));
            return;
        }
    }
    // A callback that adds one to an operation already done runs it inline:
    // on a worker, a chain of them is one delivery, which must not outlast
    // the exit gate.
    if (runtime::on_worker() && py::finalizing()) return;
    // call_soon: with a loop the callback is scheduled on it from this thread; with no loop it
    // runs at once through context.run.
    future::run_or_report(*cb, py::name<"call_soon">());
}

void OpFuture::on_done_here(PyObject* future_object, PyObject* fn, const void* via) const {
    // Runs in a copy of the caller's current context, and without a loop, so it runs on the
    // delivering thread.
    Ref context = Ref::steal(PyContext_CopyCurrent());
    register_callback(future_object, fn, context.get(), nullptr, true, via);
}

// Completing with the panic error does nothing if the operation already has an outcome, since
// complete() keeps the first.
CompleteOnDrop::~CompleteOnDrop() {
    if (shared_) future::complete(shared_, std::unexpected(panic_error()));
}

// ---------------------------------------------------------------------------
// korvane.aio.Future and Ready

namespace aio {
namespace {

// op is placement-constructed in wrap_future and destroyed by hand in future_dealloc; tp_alloc
// alone does not construct it.
struct FutureObject {
    PyObject_HEAD
    OpFuture op;
};

// value is an owned reference. yielded makes the first step yield and every later step stop.
struct ReadyObject {
    PyObject_HEAD
    PyObject* value;
    std::atomic<bool> yielded;
};

py::OnceCell future_cell, ready_cell;

FutureObject* as_future(PyObject* self) { return reinterpret_cast<FutureObject*>(self); }
const OpFuture& op_of(PyObject* self) { return as_future(self)->op; }

// KeepError keeps any pending exception across teardown. Untracking comes before destroying op, so
// the collector never traverses a half-destroyed object. The Py_DECREF balances the reference a
// heap type's instance holds to its type.
void future_dealloc(PyObject* self) {
    py::KeepError keep("deallocating a korvane.aio.Future");
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    as_future(self)->op.~OpFuture();
    type->tp_free(self);
    Py_DECREF(type);
}

// The state is locked while visiting: a worker may be completing it. In a
// forked child a parent's worker may have held that lock for good, so the
// child visits (and clears) nothing: its futures are only ever leaked.
// Awaiters and done-callbacks are the operation's until it completes (its
// task holds the state), so they are roots, never the Future's: a task
// awaiting the operation, a callback added with no loop, or a transport
// reading through it, lives on with nothing else referencing it. Those
// delivered through a loop are visited by that loop's registration instead.
int future_traverse(PyObject* self, visitproc visit, void* arg) {
    // A heap type's instances must visit their type.
    Py_VISIT(Py_TYPE(self));
    auto& shared = op_of(self).shared();
    if (!shared || runtime::forked()) return 0;
    std::lock_guard lock(shared->mutex);
    auto& st = shared->state;
    // Only references owned by the Future are visited: the cached exception and an Object outcome.
    // Listed awaiters and callbacks are roots and are left out.
    Py_VISIT(st.cached_exception.get());
    if (st.outcome && *st.outcome)
        if (auto* o = std::get_if<Outcome::Object>(&(*st.outcome)->value); o && *o) Py_VISIT((*o)->get());
    return 0;
}

// Both references are moved or copied out under the lock and released after it is dropped;
// exception goes at return, and object is reset just below.
int future_clear(PyObject* self) {
    auto& shared = op_of(self).shared();
    if (!shared || runtime::forked()) return 0;
    py::SendRef exception;
    Outcome::Object object;
    {
        std::lock_guard lock(shared->mutex);
        exception = std::move(shared->state.cached_exception);  // made again if ever needed
        if (auto& o = shared->state.outcome; o && *o)
            if (auto* p = std::get_if<Outcome::Object>(&(*o)->value)) object = *p;
    }
    if (object) object->reset();
    return 0;
}

PyObject* future_done(PyObject* self, PyObject*) {
    return py::entry([&] {
        // look() may hand over and end an overdue operation, so done() can turn true on this call.
        return PyBool_FromLong(future::look(op_of(self).shared()) != nullptr);
    });
}

PyObject* future_cancelled(PyObject* self, PyObject*) {
    return py::entry([&] {
        auto& shared = op_of(self).shared();
        std::lock_guard lock(shared->mutex);
        const auto& o = shared->state.outcome;
        // True only when the stored outcome is an error of the Cancelled kind; no hand-over is
        // tried.
        return PyBool_FromLong(o && !*o && o->error().kind() == SerialError::Kind::Cancelled);
    });
}

PyObject* future_cancel(PyObject* self, PyObject*) {
    // True only if this call's cancellation was stored as the outcome.
    return py::entry([&] { return PyBool_FromLong(future::cancel_shared(op_of(self).shared())); });
}

PyObject* future_result(PyObject* self, PyObject*) {
    return py::entry([&] { return op_of(self).result().release(); });
}

PyObject* future_exception(PyObject* self, PyObject*) {
    return py::entry([&]() -> PyObject* {
        auto& shared = op_of(self).shared();
        const OpResult* done = future::look(shared);
        if (!done) {
            if (shared->parents()) throw SerialError::forked();
            Ref type = py::import_attr("asyncio", "InvalidStateError");
            PyErr_SetString(type.get(), "Exception is not set.");
            throw py::ErrorAlreadySet{};
        }
        if (*done) Py_RETURN_NONE;
        // A cancellation is raised rather than returned; other errors return the cached instance,
        // the same object on every call.
        if (done->error().kind() == SerialError::Kind::Cancelled) throw done->error();
        return future::exception_object(shared, done->error()).release();
    });
}

// None or missing means no deadline. Negative values and NaN become 0, since !(x > 0.0) also
// catches NaN. A duration that cannot be represented, or a time past the clock's maximum, also
// means no deadline. For example, timeout=-3 waits one zero-length slice and then times out unless
// the operation is already done.
std::optional<std::chrono::steady_clock::time_point> wait_deadline(PyObject* timeout) {
    using namespace std::chrono;
    if (!timeout || timeout == Py_None) return std::nullopt;
    double x = py::noted("timeout", [&] {
        double v = PyFloat_AsDouble(timeout);
        if (v == -1.0 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
        return v;
    });
    if (!(x > 0.0)) x = 0.0;
    auto d = settings::duration(Seconds::from_float(x));
    if (!d) return std::nullopt;
    auto now = steady_clock::now();
    auto room = steady_clock::time_point::max() - now;
    auto room_secs = duration_cast<seconds>(room).count();
    if (d->secs >= static_cast<std::uint64_t>(room_secs)) return std::nullopt;
    return now + seconds(d->secs) + nanoseconds(d->nanos);
}

PyObject* future_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::entry([&]() -> PyObject* {
        static const char* names[] = {"timeout", nullptr};
        PyObject* timeout = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait", const_cast<char**>(names), &timeout))
            throw py::ErrorAlreadySet{};
        // The timeout is parsed before the fork check, so a bad timeout raises even for a parent's
        // operation.
        auto deadline = wait_deadline(timeout);
        const OpFuture& op = op_of(self);
        // Nothing in this process will ever finish a parent's operation.
        if (!op.shared()->stored() && op.shared()->parents()) throw SerialError::forked();
        // While this thread blocks on a runtime worker, another thread drives the reactor, so the
        // awaited operation can still finish.
        runtime::BlockInPlace stand_in;
        for (;;) {
            if (future::wait_slice(op.shared(), deadline)) return op.result().release();
            // A signal handler's exception ends the wait. Unlike block(), the operation is not
            // cancelled here.
            py::check(PyErr_CheckSignals());
            // The deadline is checked only after a slice that did not see an outcome, so an
            // operation that finishes in time always returns its result.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                PyErr_SetString(PyExc_TimeoutError, "the operation did not finish within the timeout");
                throw py::ErrorAlreadySet{};
            }
        }
    });
}

PyObject* future_add_done_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::entry([&]() -> PyObject* {
        static const char* names[] = {"", "context", nullptr};
        PyObject* fn = nullptr;
        PyObject* context = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:add_done_callback", const_cast<char**>(names), &fn,
                                         &context))
            throw py::ErrorAlreadySet{};
        Ref ctx;
        // A missing or None context means a copy of the caller's current context, taken now.
        if (!context || context == Py_None) {
            ctx = Ref::steal(PyContext_CopyCurrent());
        } else {
            ctx = Ref::borrow(context);
        }
        // Outside a running loop this is null, and the callback later runs on the delivering
        // thread.
        Ref loop = future::current_loop();
        op_of(self).register_callback(self, fn, ctx.get(), loop.get());
        // Hands over with the caller's loop, so an overdue operation may end here; if it does, the
        // callback runs through delivery.
        future::hand_over(op_of(self).shared(), loop.get());
        Py_RETURN_NONE;
    });
}

// fn is compared without the lock, because __eq__ can run arbitrary Python. Removal then goes by
// pointer identity, so callbacks added meanwhile are kept. The count removed is returned, and
// removed entries are freed after the lock is released.
PyObject* future_remove_done_callback(PyObject* self, PyObject* fn) {
    return py::entry([&]() -> PyObject* {
        auto& shared = op_of(self).shared();
        std::vector<std::shared_ptr<future::Callback>> snapshot;
        {
            std::lock_guard lock(shared->mutex);
            snapshot = shared->state.callbacks;
        }
        std::vector<const future::Callback*> matched;
        for (auto& cb : snapshot) {
            Ref eq = Ref::steal(PyObject_RichCompare(cb->fn.get(), fn, Py_EQ));
            if (py::check(PyObject_IsTrue(eq.get()))) matched.push_back(cb.get());
        }
        std::vector<std::shared_ptr<future::Callback>> removed;
        {
            std::lock_guard lock(shared->mutex);
            auto& list = shared->state.callbacks;
            std::vector<std::shared_ptr<future::Callback>> kept;
            // Once done, the completing thread is delivering what is still listed.
            if (shared->state.outcome) matched.clear();
            for (auto& cb : list) {
                if (std::find(matched.begin(), matched.end(), cb.get()) != matched.end())
                    removed.push_back(std::move(cb));
                else
                    kept.push_back(std::move(cb));
            }
            list.swap(kept);
        }
        return PyLong_FromSize_t(removed.size());
    });
}

PyObject* future_class_getitem(PyObject* cls, PyObject* item) { return Py_GenericAlias(cls, item); }

// The await's done-callback: self is a capsule holding the completion state.
void shared_capsule_free(PyObject* capsule) {
    py::KeepError keep("releasing an awaited operation");
    delete static_cast<std::shared_ptr<Shared>*>(PyCapsule_GetPointer(capsule, "korvane.shared"));
}
// Only a cancelled asyncio future, for instance from its task being cancelled, cancels the
// operation. A normal completion does nothing here.
PyObject* await_done(PyObject* self, PyObject* f) {
    return py::entry([&]() -> PyObject* {
        Ref cancelled = py::call_method<"cancelled">(f);
        if (py::check(PyObject_IsTrue(cancelled.get()))) {
            auto* shared = static_cast<std::shared_ptr<Shared>*>(PyCapsule_GetPointer(self, "korvane.shared"));
            if (shared) future::cancel_shared(*shared);
        }
        Py_RETURN_NONE;
    });
}
PyMethodDef await_done_def = {"_on_awaiter_done", await_done, METH_O, nullptr};

// Steals value. tp_alloc returns zeroed memory, and the atomic is constructed in place before it
// is used.
Ref new_ready(Ref value) {
    auto* type = reinterpret_cast<PyTypeObject*>(ready_type());
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::ErrorAlreadySet{};
    auto* r = reinterpret_cast<ReadyObject*>(obj);
    r->value = value.release();
    new (&r->yielded) std::atomic<bool>(false);
    return Ref::steal(obj);
}

// Requires a running loop. A stored result becomes a Ready object with no asyncio future.
// Otherwise an asyncio future on this loop is listed as a waiter and returned through its
// __await__, and the capsule callback passes its cancellation back to the operation.
PyObject* future_await(PyObject* self) {
    return py::entry([&]() -> PyObject* {
        Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop()));
        auto& shared = op_of(self).shared();
        if (const OpResult* done = shared->stored()) {
            Ref value = future::to_python(shared, *done).into_value();
            return new_ready(std::move(value)).release();
        }
        if (shared->parents()) throw SerialError::forked();
        future::hand_over(shared, loop.get());
        Ref fut = py::call_method<"create_future">(loop.get());
        auto handle = std::make_unique<std::shared_ptr<Shared>>(shared);
        const OpResult* late = nullptr;
        {
            std::lock_guard lock(shared->mutex);
            // The outcome may have been stored since the check above. Then there is no waiter, and
            // the future is settled right here on the loop's thread.
            if (!shared->state.outcome)
                shared->state.waiters.push_back(future::Waiter{py::SendRef(Ref(loop)), py::SendRef(Ref(fut))});
            else
                late = &*shared->state.outcome;
        }
        if (late) future::settle(fut.get(), future::to_python(shared, *late));
        Ref capsule = Ref::steal(PyCapsule_New(handle.get(), "korvane.shared", shared_capsule_free));
        // The capsule now owns the heap shared_ptr, which shared_capsule_free deletes, so the
        // unique_ptr gives it up.
        handle.release();
        Ref callback = Ref::steal(PyCFunction_New(&await_done_def, capsule.get()));
        Ref r = py::call_method<"add_done_callback">(fut.get(), callback.get());
        return py::call_method_raw<"__await__">(fut.get());
    });
}

// Keyword-taking methods are cast through a plain function pointer to fit PyCFunction. The
// docstrings carry text signatures for introspection.
PyMethodDef future_methods[] = {
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_wait)), METH_VARARGS | METH_KEYWORDS,
     "wait($self, timeout=None)\n--\n\n"},
    {"__class_getitem__", future_class_getitem, METH_O | METH_CLASS, "__class_getitem__($cls, item, /)\n--\n\n"},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_add_done_callback)),
     METH_VARARGS | METH_KEYWORDS, "add_done_callback($self, fn, /, *, context=None)\n--\n\n"},
    {"remove_done_callback", future_remove_done_callback, METH_O, "remove_done_callback($self, fn, /)\n--\n\n"},
    {"cancelled", future_cancelled, METH_NOARGS, "cancelled($self)\n--\n\n"},
    {"exception", future_exception, METH_NOARGS, "exception($self)\n--\n\n"},
    {"done", future_done, METH_NOARGS, "done($self)\n--\n\n"},
    {"cancel", future_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"result", future_result, METH_NOARGS, "result($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_doc, const_cast<char*>("A port operation running on the runtime.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(future_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(future_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(future_clear)},
    {Py_tp_methods, future_methods},
    {Py_am_await, reinterpret_cast<void*>(future_await)},
    {0, nullptr},
};

// Instances cannot be made from Python; only wrap_future creates them.
PyType_Spec future_spec = {
    "korvane.aio.Future",
    sizeof(FutureObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    future_slots,
};

// Ready

ReadyObject* as_ready(PyObject* self) { return reinterpret_cast<ReadyObject*>(self); }

void ready_dealloc(PyObject* self) {
    py::KeepError keep("deallocating a korvane.aio.Ready");
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_XDECREF(as_ready(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_ready(self)->value);
    return 0;
}

// Clearing leaves value null; ready_step then stops with None.
int ready_clear(PyObject* self) {
    Py_CLEAR(as_ready(self)->value);
    return 0;
}

// The first step yields None to the loop, which lets it run other tasks or deliver a cancellation.
// Each later step raises StopIteration carrying the value. The exchange makes exactly one step
// yield, even when steps run on several threads at once.
PyObject* ready_step(PyObject* self) {
    auto* r = as_ready(self);
    if (!r->yielded.exchange(true)) Py_RETURN_NONE;
    // Made by calling the type, so a tuple value is not taken apart as args.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, r->value ? r->value : Py_None);
    // If making the StopIteration fails, its error is already set, and null is still returned.
    if (stop) PyErr_SetRaisedException(stop);
    return nullptr;
}

// The sent value is ignored; the argument is parsed only to check the call.
PyObject* ready_send(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"_value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:send", const_cast<char**>(names), &value)) return nullptr;
    return ready_step(self);
}

// A throw at the yield point re-raises the exception into the awaiter; nothing here catches it.
PyObject* ready_throw(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* exc = throw_argument(args, kwargs);
    return exc ? raise_thrown(exc) : nullptr;
}

// Holds nothing to clean up before its value, which dealloc releases.
PyObject* ready_close(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef ready_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_send)), METH_VARARGS | METH_KEYWORDS,
     "send($self, _value)\n--\n\n"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_throw)), METH_VARARGS | METH_KEYWORDS,
     "throw($self, exception, _value=None, _traceback=None)\n--\n\n"},
    {"close", ready_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ready_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "What awaiting a finished future iterates: it yields once, so the event loop can run\n"
                    "other tasks and deliver a cancellation as it does for `asyncio.sleep(0)`, then stops\n"
                    "with the result, without creating an asyncio future or waking the loop from a worker.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ready_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ready_clear)},
    {Py_tp_methods, ready_methods},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_step)},
    {0, nullptr},
};

PyType_Spec ready_spec = {
    "korvane.aio.Ready",
    sizeof(ReadyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    ready_slots,
};

}  // namespace

// Returns the exception argument as a borrowed reference; value and traceback are parsed only for
// the signature and are ignored.
PyObject* throw_argument(PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"exception", "_value", "_traceback", nullptr};
    PyObject *exc = nullptr, *value = nullptr, *tb = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:throw", const_cast<char**>(names), &exc, &value, &tb))
        return nullptr;
    return exc;
}

PyObject* raise_thrown(PyObject* exc) {
    // A class is called with no arguments, and an instance is used as it is. Anything that is not
    // a BaseException instance becomes a TypeError.
    Ref raised = PyType_Check(exc) ? Ref::steal_or_null(PyObject_CallNoArgs(exc)) : Ref::borrow(exc);
    if (!raised) return nullptr;
    if (!PyExceptionInstance_Check(raised.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_SetRaisedException(raised.release());
    return nullptr;
}

// Created once per process from the spec, on first use.
PyObject* future_type() {
    return future_cell.get([] { return Ref::steal(PyType_FromSpec(&future_spec)); });
}

PyObject* ready_type() {
    return ready_cell.get([] { return Ref::steal(PyType_FromSpec(&ready_spec)); });
}

Ref wrap_future(OpFuture op) {
    auto* type = reinterpret_cast<PyTypeObject*>(future_type());
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::ErrorAlreadySet{};
    new (&as_future(obj)->op) OpFuture(std::move(op));
    return Ref::steal(obj);
}

// Only an exact instance of the Future type matches. If the type was never created, no object can
// be one, and null is returned.
const OpFuture* op_future_of(PyObject* obj) noexcept {
    PyObject* type = future_cell.peek();
    if (!type || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
    return &as_future(obj)->op;
}

}  // namespace aio
}  // namespace korvane

#include "module/loop_park.hpp"

#include <mutex>
#include <sys/select.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/capi/call.hpp"
#include "module/capi/entry.hpp"
#include "module/capi/keep_error.hpp"
#include "module/capi/once.hpp"
#include "module/capi/ref.hpp"
#include "module/capi/thread.hpp"
#include "engine/runtime.hpp"
#include "module/future.hpp"

namespace korvane::loop_park {

namespace {

using py::Ref;

// The callable a loop runs when its watch is readable: self is the watch's
// registration, which the loop's selector holds. The registration is the
// watch's only owner, so its end is the loop letting go (remove_reader, or
// the selector closed with the loop). A loop that takes no watch holds its
// registration, without a watch, as an attribute.
//
// It also stands, for the collector, for what the operations started on the
// loop will deliver through it: a loop that can still run keeps them alive
// (a running loop is reachable from its thread, a stopped one from its user),
// and a loop nobody can reach is collected with them, so the ports they hold
// close.
struct Registration {
    PyObject_HEAD
    std::shared_ptr<LoopWatch> watch;  // null for a loop that takes none
    // Reset as it ends: a thread's table of sites tells a live one by it.
    std::shared_ptr<char> life;
    const void* loop;  // by identity
    PyObject* loop_ref;  // a weak reference, or null when the loop takes none
    std::mutex mutex;  // over ops; taken attached only, never across Python
    // Held until an attached thread sweeps them out once ended, so what a
    // traversal visits never changes on a detached worker.
    std::vector<std::shared_ptr<Shared>> ops;
    std::size_t kept = 0;  // how many the last sweep kept
};

Registration* as_reg(PyObject* o) { return reinterpret_cast<Registration*>(o); }

// The loop is gone for good: nothing it would have run can run.
void drop_deliveries(Registration* r) {
    std::vector<std::shared_ptr<Shared>> live;
    {
        std::lock_guard g(r->mutex);
        live.swap(r->ops);
    }
    for (auto& s : live)
        if (s) future::drop_through(*s, r->loop);
}

int reg_traverse(PyObject* self, visitproc visit, void* arg) {
    Registration* r = as_reg(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->loop_ref);
    if (runtime::forked()) return 0;
    std::lock_guard g(r->mutex);
    for (auto& s : r->ops) {
        if (!s) continue;
        if (int err = future::visit_through(*s, r->loop, visit, arg)) return err;
    }
    return 0;
}

int reg_clear(PyObject* self) {
    if (!runtime::forked()) drop_deliveries(as_reg(self));
    return 0;
}

void reg_dealloc(PyObject* self) {
    py::KeepError keep("deallocating a korvane._LoopWatch");
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Registration* r = as_reg(self);
    r->life.reset();
    if (!runtime::forked()) {
        if (r->watch) r->watch->release();
        // Let go by a loop being collected: its weak references are cleared
        // before its finalizer closes the selector.
        PyObject* loop = nullptr;
        if (r->loop_ref && PyWeakref_GetRef(r->loop_ref, &loop) == 0) drop_deliveries(r);
        Py_XDECREF(loop);
    }
    Py_CLEAR(r->loop_ref);
    std::destroy_at(&r->ops);
    std::destroy_at(&r->mutex);
    std::destroy_at(&r->life);
    std::destroy_at(&r->watch);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* on_ready(PyObject* self, PyObject*) {
    return py::entry([&]() -> PyObject* {
        Registration* r = as_reg(self);
        if (!runtime::forked()) {
            std::shared_ptr<LoopWatch> watch = r->watch;
            future::DeliveryBatch batch;
            py::Detached detached;
            watch->ready();
        }
        Py_RETURN_NONE;
    });
}
PyMethodDef on_ready_def = {"_korvane_loop_watch", on_ready, METH_NOARGS, nullptr};

PyType_Slot reg_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reg_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(reg_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reg_clear)},
    {0, nullptr},
};

PyType_Spec reg_spec = {
    "korvane._LoopWatch",
    sizeof(Registration),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    reg_slots,
};

py::OnceCell reg_cell;
PyObject* reg_type() {
    return reg_cell.get([] { return Ref::steal(PyType_FromSpec(&reg_spec)); });
}

// A registration owning `watch`, for `loop`. Throws.
Ref new_registration(PyObject* loop, std::shared_ptr<LoopWatch> watch) {
    auto life = std::make_shared<char>();
    Ref loop_ref = Ref::steal_or_null(PyWeakref_NewRef(loop, nullptr));
    if (!loop_ref) PyErr_Clear();
    auto* type = reinterpret_cast<PyTypeObject*>(reg_type());
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::ErrorAlreadySet{};
    Registration* r = as_reg(obj);
    new (&r->watch) std::shared_ptr<LoopWatch>(std::move(watch));
    new (&r->life) std::shared_ptr<char>(std::move(life));
    r->loop = loop;
    r->loop_ref = loop_ref.release();
    new (&r->mutex) std::mutex();
    new (&r->ops) std::vector<std::shared_ptr<Shared>>();
    r->kept = 0;
    return Ref::steal(obj);
}

// This thread's loops and their sites, by identity. A registration alive is
// still held by its loop (its selector or its attribute), so the loop is
// alive too and its address cannot have been reused. Only the loop's own
// thread lets go of a running loop's registration.
struct Known {
    std::weak_ptr<char> life;
    // Borrowed: alive while `life` is.
    Registration* registration = nullptr;
    // Nothing could be made the loop's; asked again only once it is gone.
    bool refused = false;
    // The refusing loop is in refused_loops(), which tells it from a new loop
    // made at its address.
    bool weakly = false;
};
thread_local std::unordered_map<const void*, Known> t_known;
thread_local std::size_t t_known_kept = 0;

// Forgets the sites of loops that are gone, when the table has doubled.
void sweep_known() noexcept {
    if (t_known.size() < 2 * t_known_kept + 8) return;
    std::erase_if(t_known, [](const auto& e) {
        const Known& k = e.second;
        // A refusal nobody can tell from a new loop's is asked again.
        return k.refused ? !k.weakly : k.life.expired();
    });
    t_known_kept = t_known.size();
}

py::OnceCell refused_cell;
PyObject* refused_loops() {
    return refused_cell.get([] {
        Ref type = py::import_attr("weakref", "WeakSet");
        return Ref::steal(PyObject_CallNoArgs(type.get()));
    });
}

bool still_refused(const Known& k, PyObject* loop) noexcept {
    if (!k.weakly) return true;
    try {
        int in = PySequence_Contains(refused_loops(), loop);
        if (in < 0) PyErr_Clear();
        return in != 0;
    } catch (...) {
        py::raise_current();
        PyErr_Clear();
        return true;
    }
}

// Remembers a refusing loop weakly where it can.
bool remember_refusal(PyObject* loop) noexcept {
    try {
        Ref r = py::call_method<"add">(refused_loops(), loop);
        return true;
    } catch (...) {
        py::raise_current();
        PyErr_Clear();
        return false;
    }
}

// A select()-based selector watches no descriptor from FD_SETSIZE on: it
// would raise in the loop's next select().
bool beyond_selector(PyObject* loop, int fd) {
    if (fd < FD_SETSIZE) return false;
    Ref selector;
    {
        PyObject* got = nullptr;
        py::check(PyObject_GetOptionalAttr(loop, py::name<"_selector">(), &got));
        selector = Ref::steal_or_null(got);
    }
    if (!selector) return false;
    Ref select_type = py::import_attr("selectors", "SelectSelector");
    return py::check(PyObject_IsInstance(selector.get(), select_type.get())) != 0;
}

struct Refused {};

// A registration owning a new watch, registered with the loop. Empty when no
// watch can be made; throws Refused, or the loop's error, when the loop
// cannot watch it.
Ref make_watched(PyObject* loop) {
    auto watch = LoopWatch::create();
    if (!watch) return Ref();
    if (beyond_selector(loop, watch->fd())) throw Refused{};
    Ref fd = Ref::steal(PyLong_FromLong(watch->fd()));
    Ref registration = new_registration(loop, watch);
    Ref callback = Ref::steal(PyCFunction_New(&on_ready_def, registration.get()));
    Ref r = py::call_method<"add_reader">(loop, fd.get(), callback.get());
    return registration;
}

// A registration without a watch, which the loop holds as an attribute: its
// operations wait on the runtime, and it still makes what they deliver
// through the loop the loop's. Empty when the loop takes no attribute.
Ref make_unwatched(PyObject* loop) noexcept {
    try {
        Ref registration = new_registration(loop, nullptr);
        py::check(PyObject_GenericSetAttr(loop, py::name<"_korvane_deliveries">(), registration.get()));
        return registration;
    } catch (...) {
        py::raise_current();
        PyErr_Clear();
        return Ref();
    }
}

Site site_in(Registration* r) { return Site{r->watch, Ref::borrow(reinterpret_cast<PyObject*>(r))}; }

}  // namespace

Site site_of(PyObject* loop) noexcept {
    if (runtime::forked()) return {};
    if (auto it = t_known.find(loop); it != t_known.end()) {
        Known& k = it->second;
        if (k.refused) {
            if (still_refused(k, loop)) return {};
        } else if (k.life.lock()) {
            return site_in(k.registration);
        }
        t_known.erase(it);
    }
    sweep_known();
    Known made;
    Ref registration;
    try {
        registration = make_watched(loop);
    } catch (...) {
        // The loop cannot watch a descriptor: asked once only.
        try {
            throw;
        } catch (const Refused&) {
        } catch (...) {
            py::raise_current();
        }
        PyErr_Clear();
        registration = make_unwatched(loop);
        if (!registration) {
            made.refused = true;
            made.weakly = remember_refusal(loop);
        }
    }
    // No epoll instance now: asked again next time.
    if (!registration && !made.refused) return {};
    Site site;
    if (registration) {
        Registration* r = as_reg(registration.get());
        made.life = r->life;
        made.registration = r;
        site = site_in(r);
    }
    try {
        t_known.insert_or_assign(loop, std::move(made));
    } catch (...) {
        // Unremembered: made again next time, which only costs.
    }
    return site;
}

void track(const Site& site, const std::shared_ptr<Shared>& shared) noexcept {
    if (!site.registration || runtime::forked()) return;
    Registration* r = as_reg(site.registration.get());
    // What a sweep takes out is freed after the unlock: freeing a state may
    // run Python. The site keeps the registration alive meanwhile.
    std::vector<std::shared_ptr<Shared>> ended;
    try {
        std::lock_guard g(r->mutex);
        r->ops.push_back(shared);
        // Swept when the list has doubled: the cost is shared by the starts.
        if (r->ops.size() >= 2 * r->kept + 16) {
            ended.reserve(r->ops.size());
            std::erase_if(r->ops, [&](std::shared_ptr<Shared>& s) {
                if (s && !s->stored()) return false;
                if (s) ended.push_back(std::move(s));
                return true;
            });
            r->kept = r->ops.size();
        }
    } catch (...) {
        // Untracked, it stays a root, as on a loop that can own nothing.
    }
}

}  // namespace korvane::loop_park

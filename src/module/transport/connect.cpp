// The connection functions of korvane.aio and Deferred, the one-step
// coroutine they return: the work runs when the object is first stepped.
#include <Python.h>

#include <algorithm>
#include <optional>

#include "module/future.hpp"
#include "module/capi/call.hpp"
#include "module/capi/entry.hpp"
#include "module/capi/keep_error.hpp"
#include "module/capi/module.hpp"
#include "module/capi/once.hpp"
#include "module/transport/transport.hpp"

namespace korvane::transport {

namespace {

using py::Ref;

// The captured values are plain references, so the collector can see them.
struct Work {
    // Which connection function built the work; run switches on it to read `values`, whose slots
    // mean different things per kind as listed below.
    enum class Kind { ForSerial, Create, Open } kind;
    // ForSerial: loop, protocol_factory, serial_instance.
    // Create: url, extra args, loop, protocol_factory, extra kwargs (or null).
    // Open: loop (or null), limit (or null), extra kwargs (or null).
    Ref values[5];
};

// Looks up `korvane.serial_for_url` on every call and passes the argument tuple and keyword dict
// straight through; a null `kwargs` means no keyword arguments.
Ref serial_for_url(PyObject* args, PyObject* kwargs) {
    Ref fn = py::import_attr("korvane", "serial_for_url");
    return Ref::steal(PyObject_Call(fn.get(), args, kwargs));
}

// Builds the asyncio stream pair by hand: a StreamReader with the given limit and loop, a
// StreamReaderProtocol around it, and a port opened from the keyword arguments. The port is joined
// to the protocol through `create`, and a StreamWriter is made over that transport. With no loop
// given it asks for the running loop, so it must run inside one. With no limit it uses asyncio's
// own stream default.
Ref open_streams(PyObject* loop_arg, PyObject* limit_arg, PyObject* kwargs) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    Ref loop = loop_arg ? Ref::borrow(loop_arg)
                        : Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    Ref limit;
    if (limit_arg) {
        limit = Ref::borrow(limit_arg);
    } else {
        Ref streams = Ref::steal(PyObject_GetAttrString(asyncio.get(), "streams"));
        limit = Ref::steal(PyObject_GetAttrString(streams.get(), "_DEFAULT_LIMIT"));
    }
    Ref reader_type = Ref::steal(PyObject_GetAttrString(asyncio.get(), "StreamReader"));
    Ref kw = Ref::steal(Py_BuildValue("{sOsO}", "limit", limit.get(), "loop", loop.get()));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref reader = Ref::steal(PyObject_Call(reader_type.get(), no_args.get(), kw.get()));
    Ref protocol_type = Ref::steal(PyObject_GetAttrString(asyncio.get(), "StreamReaderProtocol"));
    Ref pkw = Ref::steal(Py_BuildValue("{sO}", "loop", loop.get()));
    Ref pargs = Ref::steal(PyTuple_Pack(1, reader.get()));
    Ref protocol = Ref::steal(PyObject_Call(protocol_type.get(), pargs.get(), pkw.get()));
    // The port gets only keyword arguments, since open_serial_connection refuses positional ones.
    Ref serial = serial_for_url(no_args.get(), kwargs);
    Ref transport = create(loop.get(), protocol.get(), serial.get());
    Ref writer_type = Ref::steal(PyObject_GetAttrString(asyncio.get(), "StreamWriter"));
    Ref writer = Ref::steal(
        PyObject_CallFunctionObjArgs(writer_type.get(), transport.get(), protocol.get(), reader.get(), loop.get(), nullptr));
    return Ref::steal(PyTuple_Pack(2, reader.get(), writer.get()));
}

// Unpacks `values` by the layout of its kind. For Create, the url is put in front of the extra
// positional tuple: url "u" with extras (9600,) gives serial_for_url("u", 9600, **kwargs).
Ref run(const Work& w) {
    auto get = [&](int i) { return w.values[i].get(); };
    switch (w.kind) {
        case Work::Kind::ForSerial:
            return connect(get(0), get(1), get(2));
        case Work::Kind::Create: {
            Ref head = Ref::steal(PyTuple_Pack(1, get(0)));
            Ref args = Ref::steal(PySequence_Concat(head.get(), get(1)));
            Ref serial = serial_for_url(args.get(), get(4));
            return connect(get(2), get(3), serial.get());
        }
        case Work::Kind::Open:
            return open_streams(get(0), get(1), get(2));
    }
    // Only reached by a kind outside the three enumerators; returns an empty reference.
    return Ref();
}

// The mutex guards `work`; it becomes empty once step, throw, close or clear has taken it.
struct DeferredObject {
    PyObject_HEAD
    PyMutex mutex;
    std::optional<Work> work;
};

DeferredObject* as_deferred(PyObject* o) { return reinterpret_cast<DeferredObject*>(o); }

// Takes the work out; whoever gets it is the only one to run or drop it.
std::optional<Work> take(PyObject* self) {
    DeferredObject* d = as_deferred(self);
    std::optional<Work> w;
    // Swapping under the lock lets only one of two racing callers get the work; the other gets an
    // empty optional, so step raises "cannot reuse".
    PyMutex_Lock(&d->mutex);
    w.swap(d->work);
    PyMutex_Unlock(&d->mutex);
    return w;
}

// Does the whole job on the first step and never suspends. It then ends like a coroutine that
// returns: StopIteration carries the result.
PyObject* step(PyObject* self) {
    return py::entry([&]() -> PyObject* {
        std::optional<Work> w = take(self);
        if (!w) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            throw py::ErrorAlreadySet{};
        }
        // The work runs after take has released the mutex, so the Python code it calls never holds
        // that lock; the taken work is freed when this lambda returns.
        Ref result = run(*w);
        // Made by calling the type, so a tuple result is not taken apart as args.
        Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, result.get()));
        PyErr_SetRaisedException(stop.release());
        return nullptr;
    });
}

// The sent value is parsed only so the signature matches; it is ignored, and any value triggers
// the single step.
PyObject* d_send(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"_value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:send", const_cast<char**>(names), &value)) return nullptr;
    return step(self);
}

// Like throwing into an unstarted coroutine: the work is dropped without running, and the
// exception comes straight back out. A later send then raises RuntimeError.
PyObject* d_throw(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* exc = aio::throw_argument(args, kwargs);
    if (!exc) return nullptr;
    {
        std::optional<Work> dropped = take(self);
    }
    return aio::raise_thrown(exc);
}

// Drops the work unrun; after completion or a previous close there is nothing to take, so this
// just returns None.
PyObject* d_close(PyObject* self, PyObject*) {
    {
        std::optional<Work> dropped = take(self);
    }
    Py_RETURN_NONE;
}

// Visits the heap type and each non-null captured value. The lock keeps a concurrent take from
// swapping the work out mid-visit.
int d_traverse(PyObject* self, visitproc visit, void* arg) {
    DeferredObject* d = as_deferred(self);
    Py_VISIT(Py_TYPE(self));
    PyMutex_Lock(&d->mutex);
    int rc = 0;
    if (d->work)
        for (auto& v : d->work->values)
            if (v && (rc = visit(v.get(), arg)) != 0) break;
    PyMutex_Unlock(&d->mutex);
    return rc;
}

// Taking the work breaks any cycle through the captured objects; their references are released
// when `dropped` leaves scope.
int d_clear(PyObject* self) {
    std::optional<Work> dropped = take(self);
    return 0;
}

// Untracking first keeps the collector from traversing a half-destroyed object. The explicit
// destructor pairs with the placement new in `deferred`, because tp_free does not run C++
// destructors. Instances of a heap type own a reference to it, hence the final DECREF.
void d_dealloc(PyObject* self) {
    py::KeepError keep("deallocating a korvane.aio.Deferred");
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    d_clear(self);
    as_deferred(self)->work.~optional();
    type->tp_free(self);
    Py_DECREF(type);
}

// Casts through a generic function pointer, so the three-argument keyword functions can be stored
// in PyCFunction slots flagged METH_KEYWORDS.
#define KORVANE_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef d_methods[] = {
    {"send", KORVANE_FN(d_send), METH_VARARGS | METH_KEYWORDS, "send($self, _value)\n--\n\n"},
    {"throw", KORVANE_FN(d_throw), METH_VARARGS | METH_KEYWORDS,
     "throw($self, exception, _value=None, _traceback=None)\n--\n\n"},
    {"close", d_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Iteration and await both return the object itself, and each iteration step is `step`, so `await
// d` runs the work once.
PyType_Slot d_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A coroutine that does its work on the first step and finishes with the result, so it can\n"
                    "be awaited or given to `asyncio.create_task` like the result of an `async def` call.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(d_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(d_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(d_clear)},
    {Py_tp_methods, d_methods},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(step)},
    {Py_am_await, reinterpret_cast<void*>(PyObject_SelfIter)},
    {0, nullptr},
};

// Instances cannot be made from Python; `deferred` is the only constructor.
PyType_Spec d_spec = {
    "korvane.aio.Deferred",
    sizeof(DeferredObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    d_slots,
};

// Holds the type, created on the first call to `deferred` and reused after that.
py::OnceCell d_cell;

Ref deferred(Work w) {
    auto* type = reinterpret_cast<PyTypeObject*>(d_cell.get([] { return Ref::steal(PyType_FromSpec(&d_spec)); }));
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::ErrorAlreadySet{};
    // Nothing between the allocation and here can run the collector.
    DeferredObject* d = as_deferred(obj);
    // tp_alloc gives zeroed memory, not constructed C++ objects, so the mutex and optional are set
    // up here explicitly.
    d->mutex = PyMutex{};
    new (&d->work) std::optional<Work>(std::move(w));
    return Ref::steal(obj);
}

// The borrowed arguments become owned references in the Work, so they outlive this call.
PyObject* connection_for_serial(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::entry([&]() -> PyObject* {
        static const char* names[] = {"loop", "protocol_factory", "serial_instance", nullptr};
        PyObject *loop, *factory, *serial;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:connection_for_serial", const_cast<char**>(names), &loop,
                                         &factory, &serial))
            throw py::ErrorAlreadySet{};
        return deferred(Work{Work::Kind::ForSerial, {Ref::borrow(loop), Ref::borrow(factory), Ref::borrow(serial)}})
            .release();
    });
}

// The extra keyword arguments: null when there are none.
Ref extra_kwargs(PyObject* kwargs) {
    // Copying leaves the caller's dict untouched by the pops below; null when there are none lets
    // `pop` return null at once.
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return Ref();
    return Ref::steal(PyDict_Copy(kwargs));
}

// Pops `name` from kwargs (which may be null); null when absent.
Ref pop(const Ref& kwargs, const char* name) {
    if (!kwargs) return Ref();
    PyObject* v = nullptr;
    // check throws when the pop reports an error; when the key is absent, v stays null.
    py::check(PyDict_PopString(kwargs.get(), name, &v));
    return Ref::steal_or_null(v);
}

// After the named arguments are popped, an emptied dict becomes null, so serial_for_url gets no
// keyword dict.
Ref none_if_empty(Ref kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs.get()) == 0) return Ref();
    return kwargs;
}

PyObject* create_serial_connection(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::entry([&]() -> PyObject* {
        // Only indexed 0..2 below, so it carries no terminator.
        static const char* names[] = {"loop", "protocol_factory", "url"};
        Ref kw = extra_kwargs(kwargs);
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        Ref head[3];
        // Each of the first three parameters comes from a position or a keyword, never both.
        // Example: args (loop, factory) with kwargs {url: "u", baudrate: 9600} takes loop and
        // factory by position and url from kw, leaving kw {baudrate: 9600}.
        for (Py_ssize_t i = 0; i < 3; ++i) {
            Ref named = pop(kw, names[i]);
            if (i < nargs) {
                if (named) {
                    PyErr_Format(PyExc_TypeError, "create_serial_connection() got multiple values for argument '%s'",
                                 names[i]);
                    throw py::ErrorAlreadySet{};
                }
                head[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
            } else if (named) {
                head[i] = std::move(named);
            } else {
                PyErr_Format(PyExc_TypeError, "create_serial_connection() missing required argument '%s'", names[i]);
                throw py::ErrorAlreadySet{};
            }
        }
        // Positional arguments past the third are passed on after the url; with fewer than three,
        // the slice is empty.
        Ref extra = Ref::steal(PyTuple_GetSlice(args, std::min<Py_ssize_t>(nargs, 3), PY_SSIZE_T_MAX));
        // Slot order follows the Create layout: url, extras, loop, protocol_factory, kwargs.
        return deferred(Work{Work::Kind::Create,
                             {head[2], std::move(extra), head[0], head[1], none_if_empty(std::move(kw))}})
            .release();
    });
}

PyObject* open_serial_connection(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::entry([&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) != 0) {
            PyErr_Format(PyExc_TypeError, "open_serial_connection() takes 0 positional arguments but %zd were given",
                         PyTuple_GET_SIZE(args));
            throw py::ErrorAlreadySet{};
        }
        Ref kw = extra_kwargs(kwargs);
        Ref loop = pop(kw, "loop");
        Ref limit = pop(kw, "limit");
        // An explicit None counts as not given, so open_streams falls back to the running loop or
        // the default limit.
        if (loop.get() == Py_None) loop = Ref();
        if (limit.get() == Py_None) limit = Ref();
        return deferred(Work{Work::Kind::Open, {std::move(loop), std::move(limit), none_if_empty(std::move(kw))}})
            .release();
    });
}

PyMethodDef create_serial_connection_def = {
    "create_serial_connection", KORVANE_FN(create_serial_connection), METH_VARARGS | METH_KEYWORDS,
    "create_serial_connection(loop, protocol_factory, url, *args, **kwargs)\n--\n\n"
    "Opens `url` like `korvane.serial_for_url` and connects it to a new protocol."};
PyMethodDef connection_for_serial_def = {
    "connection_for_serial", KORVANE_FN(connection_for_serial), METH_VARARGS | METH_KEYWORDS,
    "connection_for_serial(loop, protocol_factory, serial_instance)\n--\n\n"
    "Connects an open port to a new protocol."};
PyMethodDef open_serial_connection_def = {
    "open_serial_connection", KORVANE_FN(open_serial_connection), METH_VARARGS | METH_KEYWORDS,
    "open_serial_connection(*, loop=None, limit=None, **kwargs)\n--\n\n"
    "Opens a port and returns an asyncio `StreamReader` and `StreamWriter` for it."};

}  // namespace

// Installs the module-level `__getattr__` but takes its name out of `__all__`, which must be a
// list, then lists SerialTransport and adds the three connection functions.
void add_to_aio(PyObject* aio) {
    py::add_function(aio, &getattr_def);
    Ref all = Ref::steal(PyObject_GetAttrString(aio, "__all__"));
    if (!PyList_Check(all.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyList'", Py_TYPE(all.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    Ref removed = Ref::steal(PyObject_CallMethod(all.get(), "remove", "s", "__getattr__"));
    Ref name = Ref::steal(PyUnicode_FromString("SerialTransport"));
    py::check(PyList_Append(all.get(), name.get()));
    for (PyMethodDef* def : {&create_serial_connection_def, &connection_for_serial_def, &open_serial_connection_def})
        py::add_function(aio, def);
}

}  // namespace korvane::transport

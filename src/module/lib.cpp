// The extension module's start-up: fills _korvane and builds its submodules.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "module/conversions.hpp"
#include "module/errors_py.hpp"
#include "module/future.hpp"
#include "module/list_ports.hpp"
#include "module/capi/entry.hpp"
#include "module/capi/keep_error.hpp"
#include "module/capi/module.hpp"
#include "module/capi/thread.hpp"
#include "module/serial.hpp"
#include "module/transport/transport.hpp"

namespace korvane {
namespace {

using py::Ref;

void add_str(PyObject* m, const char* name, const char* value) {
    Ref v = Ref::steal(PyUnicode_FromString(value));
    py::add_name(m, name, v.get());
}
void add_int(PyObject* m, const char* name, long value) {
    Ref v = Ref::steal(PyLong_FromLong(value));
    py::add_name(m, name, v.get());
}
void add_byte(PyObject* m, const char* name, char value) {
    Ref v = Ref::steal(PyBytes_FromStringAndSize(&value, 1));
    py::add_name(m, name, v.get());
}

// Deliveries from the runtime's workers go on through every atexit handler,
// whatever the order of their registration and the import, and stop before
// finalization begins. A hook in atexit's list carries a token, which the
// interpreter lets go of with the list once the last handler has run, while
// it is still whole: the exit's own token closes the gate.
//
// A pass that Python code runs (atexit._run_exitfuncs(), atexit._clear()) is
// not the end: the program goes on, and so do deliveries; the hook is
// registered again. Only the real exit calls threading._shutdown, on the
// thread that then runs the pass, before it: korvane's stand-in for it
// registers the exit's own hook once threading's shutdown is over, however it
// ended (a threading atexit function that raised, Ctrl-C during its joins).
// Made on that thread, the token and the tuples atexit keeps it in are that
// thread's, so the pass lets go of them there: on the free-threaded build a
// release of another thread's object is left to that thread, to run late.
//
// The hooks in atexit's list: a survived pass registers one again only once
// none is left, however many passes let go of them at once.
std::atomic<int> g_hooks{0};
// Each token's serial, and the exit's own once known (0: not yet; any_token:
// the exit could not register one, and the first token to go ends it).
std::atomic<std::uintptr_t> g_serials{0};
std::atomic<std::uintptr_t> g_exit_token{0};
constexpr std::uintptr_t any_token = ~std::uintptr_t{0};
// The thread that runs the exit's pass; 0: whichever.
std::atomic<unsigned long> g_exit_thread{0};

std::uintptr_t register_hook();

// Run once the survived pass is over (finalization runs what is pending
// before its own pass), not while the pass empties the list.
int register_hook_again(void*) {
    if (g_hooks.load(std::memory_order_acquire) > 0 || g_exit_token.load(std::memory_order_acquire) != 0) return 0;
    try {
        (void)register_hook();
    } catch (...) {
        PyErr_Clear();
        py::close_exit_gate();
    }
    return 0;
}

void hook_released(PyObject* token) {
    py::KeepError keep("closing korvane's exit gate");
    const auto serial = reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(token));
    const bool last = g_hooks.fetch_sub(1, std::memory_order_acq_rel) == 1;
    const auto exit_token = g_exit_token.load(std::memory_order_acquire);
    if (exit_token != 0) {
        // An older token, let go of late or elsewhere, ends nothing.
        const auto thread = g_exit_thread.load(std::memory_order_relaxed);
        if ((exit_token == any_token || serial == exit_token) &&
            (thread == 0 || thread == PyThread_get_thread_ident())) {
            py::close_exit_gate();
        }
    } else if (last && Py_AddPendingCall(register_hook_again, nullptr) != 0) {
        py::close_exit_gate();
    }
}

// Called by every pass; what counts is when its token goes.
PyObject* exit_hook(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef exit_hook_def = {"_korvane_exit_gate", exit_hook, METH_O, nullptr};

std::uintptr_t register_hook() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref fn = Ref::steal(PyCFunction_New(&exit_hook_def, nullptr));
    static char tag;
    const auto serial = g_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    Ref token = Ref::steal(PyCapsule_New(&tag, "korvane.exit_gate", nullptr));
    py::check(PyCapsule_SetContext(token.get(), reinterpret_cast<void*>(serial)));
    g_hooks.fetch_add(1, std::memory_order_acq_rel);
    (void)PyCapsule_SetDestructor(token.get(), hook_released);
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "OO", fn.get(), token.get()));
    return serial;
}

// On the thread that will run the exit's pass, before it.
void exit_begins() noexcept {
    if (g_exit_token.load(std::memory_order_acquire) != 0) return;
    py::KeepError keep("registering korvane's exit gate");
    g_exit_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    std::uintptr_t token = any_token;
    try {
        token = register_hook();
    } catch (...) {
        PyErr_Clear();
    }
    g_exit_token.store(token, std::memory_order_release);
}

int exit_begins_pending(void*) {
    exit_begins();
    return 0;
}

// threading._shutdown, as the real exit calls it: whatever the original does,
// raises or is interrupted with, the exit's hook follows.
PyObject* shut_threading_down(PyObject* original, PyObject*) {
    PyObject* result = PyObject_CallNoArgs(original);
    exit_begins();
    return result;
}
PyMethodDef shut_threading_down_def = {"_shutdown", shut_threading_down, METH_NOARGS, nullptr};

void register_exit_gate() {
    static std::atomic<bool> registered{false};
    if (registered.load(std::memory_order_acquire)) return;
    register_hook();
    try {
        Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        Ref shutting_down = Ref::steal(PyObject_GetAttrString(threading.get(), "_SHUTTING_DOWN"));
        if (py::check(PyObject_IsTrue(shutting_down.get()))) {
            // An import during the exit: its pass runs on the main thread.
            Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
            Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
            const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
            if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
            if (main_ident == PyThread_get_thread_ident()) {
                exit_begins();
            } else if (Py_AddPendingCall(exit_begins_pending, nullptr) != 0) {
                throw py::ErrorAlreadySet{};
            }
        } else {
            Ref original = Ref::steal(PyObject_GetAttrString(threading.get(), "_shutdown"));
            Ref wrapper = Ref::steal(PyCFunction_New(&shut_threading_down_def, original.get()));
            py::check(PyObject_SetAttrString(threading.get(), "_shutdown", wrapper.get()));
        }
    } catch (...) {
        // Threading cannot tell us: the first pass is taken for the real one.
        PyErr_Clear();
        g_exit_token.store(any_token, std::memory_order_release);
    }
    registered.store(true, std::memory_order_release);
}

void build_aio(PyObject* module) {
    Ref aio = py::new_module("korvane.aio");
    py::add_type(aio.get(), aio::future_type());
    py::add_type(aio.get(), aio::serial_type());
    py::add_function(aio.get(), &aio::serial_for_url_def);
    transport::add_to_aio(aio.get());
    py::add_submodule(module, "aio", aio.get());
}

void build_tools(PyObject* module) {
    Ref tools = py::new_module("korvane.tools");
    Ref list_ports = py::new_module("korvane.tools.list_ports");
    py::add_type(list_ports.get(), list_ports::list_port_info_type());
    py::add_function(list_ports.get(), &list_ports::comports_def);
    py::add_submodule(tools.get(), "list_ports", list_ports.get());
    py::add_submodule(module, "tools", tools.get());
}

void korvane_body(PyObject* module) {
    add_str(module, "__version__", "0.3.0");
    add_str(module, "PARITY_NONE", "N");
    add_str(module, "PARITY_EVEN", "E");
    add_str(module, "PARITY_ODD", "O");
    add_str(module, "PARITY_MARK", "M");
    add_str(module, "PARITY_SPACE", "S");

    Ref names = Ref::steal(PyDict_New());
    for (auto [k, v] : {std::pair{"N", "None"}, {"E", "Even"}, {"O", "Odd"}, {"M", "Mark"}, {"S", "Space"}}) {
        Ref value = Ref::steal(PyUnicode_FromString(v));
        py::check(PyDict_SetItemString(names.get(), k, value.get()));
    }
    py::add_name(module, "PARITY_NAMES", names.get());

    add_int(module, "STOPBITS_ONE", 1);
    Ref one_and_half = Ref::steal(PyFloat_FromDouble(1.5));
    py::add_name(module, "STOPBITS_ONE_POINT_FIVE", one_and_half.get());
    add_int(module, "STOPBITS_TWO", 2);
    add_int(module, "FIVEBITS", 5);
    add_int(module, "SIXBITS", 6);
    add_int(module, "SEVENBITS", 7);
    add_int(module, "EIGHTBITS", 8);
    add_byte(module, "XON", 0x11);
    add_byte(module, "XOFF", 0x13);
    add_byte(module, "CR", 0x0D);
    add_byte(module, "LF", 0x0A);

    py::add_type(module, errors::serial_exception());
    py::add_type(module, errors::serial_timeout_exception());
    py::add_type(module, errors::port_not_open_error());
    py::add_name(module, "Baudrate", serial::baudrate_enum());
    py::add_type(module, serial::serial_base_type());
    py::add_type(module, serial::serial_type());
    py::add_function(module, &serial::serial_for_url_def);

    build_aio(module);
    build_tools(module);
    register_exit_gate();
}

int korvane_exec(PyObject* module) {
    return py::entry([&] {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyModule'",
                         Py_TYPE(module)->tp_name);
            throw py::ErrorAlreadySet{};
        }
        // The slot alone is not enough: a legacy sub-interpreter does not
        // check it.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "korvane cannot be imported in a sub-interpreter: its runtime, types and "
                            "exit hook are shared by the whole process");
            throw py::ErrorAlreadySet{};
        }
        korvane_body(module);
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(korvane_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The types, the runtime and the exit gate are per process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_korvane", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace korvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvane() {
    return PyModuleDef_Init(&korvane::module_def);
}

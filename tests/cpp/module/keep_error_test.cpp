/*
 * Checks that py::KeepError hides a pending exception from the code it guards, puts the caller's
 * own exception object back when it ends, and reports any exception the guarded code raised
 * through sys.unraisablehook. RecordedUnraisable swaps that hook for one that turns each report
 * into a string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/capi/keep_error.hpp"
#include "py_support.hpp"

using namespace korvane;

namespace {

// Replaces sys.unraisablehook with one that records "Type: err_msg" into the
// returned list, until the hook is restored by the destructor.
class RecordedUnraisable {
public:
    RecordedUnraisable() {
        seen_ = py::Ref::steal(PyList_New(0));
        PyObject* sys = PyImport_ImportModule("sys");
        // Kept so that the destructor can put the previous hook back.
        old_ = py::Ref::steal(PyObject_GetAttrString(sys, "unraisablehook"));
        py::Ref globals = py::Ref::steal(PyDict_New());
        // Without __builtins__ in globals, the evaluated lambda would have no builtins to use.
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals.get(), "seen", seen_.get());
        py::Ref hook = py::Ref::steal(PyRun_String(
            "lambda u: seen.append(f'{u.exc_type.__name__}: {u.err_msg}')", Py_eval_input, globals.get(),
            globals.get()));
        PyObject_SetAttrString(sys, "unraisablehook", hook.get());
        Py_DECREF(sys);
    }
    ~RecordedUnraisable() { PySys_SetObject("unraisablehook", old_.get()); }
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (Py_ssize_t i = 0; i < PyList_Size(seen_.get()); ++i)
            out.emplace_back(PyUnicode_AsUTF8(PyList_GetItem(seen_.get(), i)));
        return out;
    }

private:
    py::Ref seen_, old_;
};

}  // namespace

TEST(KeepError, TheCallersErrorSurvivesAndTheGuardedCodesOwnIsReported) {
    struct Case {
        bool caller_error;
        bool own_error;
    };
    // Each combination of a pending caller error and a guarded-code error is run once.
    for (Case c : {Case{true, false}, Case{true, true}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "caller " << c.caller_error << " own " << c.own_error);
        RecordedUnraisable hook;
        PyObject* caller = nullptr;
        if (c.caller_error) {
            PyErr_SetString(PyExc_TypeError, "the caller's");
            // Takes the exception out and raises it again with a new reference, so `caller` still
            // owns one for the identity check below.
            caller = PyErr_GetRaisedException();
            PyErr_SetRaisedException(Py_NewRef(caller));
        }
        {
            py::KeepError keep("testing the guard");
            EXPECT_EQ(PyErr_Occurred(), nullptr);  // the guarded code sees none
            if (c.own_error) PyErr_SetString(PyExc_ValueError, "its own");
        }
        PyObject* after = PyErr_GetRaisedException();
        EXPECT_EQ(after, caller);  // the very object, not a copy
        // `after` and `caller` each hold their own reference, so both are released.
        Py_XDECREF(after);
        Py_XDECREF(caller);
        auto seen = hook.seen();
        if (c.own_error) {
            ASSERT_EQ(seen.size(), 1u);
            // The reported message is built from the context string passed to the guard.
            EXPECT_EQ(seen[0], "ValueError: Exception ignored while testing the guard");
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

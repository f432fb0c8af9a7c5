// The exception a deallocator or finalizer finds set when it begins.
#pragma once

#include <Python.h>

namespace korvane::py {

// A dealloc can run while an exception is being raised: the arguments of a
// call that failed are released after the failure. Constructed first in every
// deallocator and finalizer, it takes that exception out of the indicator, so
// the code it guards runs with none set and cannot clear or replace it, and
// puts it back at the end. An error the guarded code leaves set goes to the
// unraisable hook as "Exception ignored while <what>"; `what` is a literal,
// since the object and its type may be gone by then.
class KeepError {
public:
    explicit KeepError(const char* what) noexcept : what_(what), saved_(PyErr_GetRaisedException()) {}
    ~KeepError() {
        if (PyErr_Occurred()) PyErr_FormatUnraisable("Exception ignored while %s", what_);
        PyErr_SetRaisedException(saved_);
    }
    KeepError(const KeepError&) = delete;
    KeepError& operator=(const KeepError&) = delete;

private:
    const char* what_;
    PyObject* saved_;
};

}  // namespace korvane::py

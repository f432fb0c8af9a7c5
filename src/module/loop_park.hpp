// Where the operations an event loop starts wait: the loop's own watch; and
// what keeps what they will deliver through the loop the loop's, for the
// collector.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/async/loop_watch.hpp"
#include "module/capi/ref.hpp"
#include "module/future.hpp"

namespace korvane::loop_park {

struct Site {
    // Where operations started now park; null when they cannot park on this
    // loop: one without add_reader, one on a select() selector that cannot
    // watch the watch's descriptor, a forked child.
    std::shared_ptr<LoopWatch> watch;
    // What the loop owns for the collector; empty when nothing can be made
    // the loop's (a loop that takes neither a watch nor an attribute).
    py::Ref registration;
};

// The site of `loop`, which must be the running loop of this thread, made on
// first use. Needs the interpreter; never raises.
Site site_of(PyObject* loop) noexcept;

// An operation just started on the site's loop: what it will deliver through
// the loop is the loop's for the collector until it completes, wherever it
// then waits. Never raises.
void track(const Site& site, const std::shared_ptr<Shared>& shared) noexcept;

}  // namespace korvane::loop_park

// Profiling by context instead of by thread. A request served by asyncio
// runs as a task on a loop that other requests share, and its code may go
// on in threads that carry its context along (asgiref's sync_to_async and
// async_to_sync, loop.run_in_executor): one profile function per thread
// cannot tell whose an event is. The router is installed on a thread as its
// profile function; each event goes to the profiler that the context
// variable `tavi._tavi.current_profiler` holds where the event happens, and
// is ignored where it holds none.
#pragma once

#include <Python.h>

namespace tavi {

// Creates the context variable and the router; adds both to the module as
// "current_profiler" and "router". False with an exception set on failure.
bool add_router(PyObject *module);

// Follows a request's work into threads that do not carry its context: a
// thread started by code in the request's context takes the request's
// profiler into its own context, and so does a task submitted to a
// concurrent.futures thread pool, for its run only. Re-reads threading's and
// concurrent.futures' functions each time it is called (imports them).
// False with an exception set on failure.
bool follow_handovers();

// The profiler that the calling thread's events go to now: its profiler on
// either engine, or the one the router finds in the context; null if none
// (borrowed).
PyObject *profiler_of_events();

bool is_router(PyObject *object) noexcept;

// The router's part of the dispatch, in two steps. First, from the code
// alone: the profiler of the context (borrowed; null if none), unless the
// event may hand work over or adopt a starter's profiler (`follows`: then
// null, and the second step is needed). Second, with the frame: the
// handovers of the event, then the context's profiler.
PyObject *routed_profiler_unless_handing_over(PyObject *code, int what, bool &follows);
PyObject *routed_profiler_after_handovers(PyFrameObject *frame, PyObject *code, int what);

}  // namespace tavi

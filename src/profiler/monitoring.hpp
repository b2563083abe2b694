// The engine on sys.monitoring. The interpreter calls a native callback
// (through vectorcall, no Python frame) at each start, resume, throw, return,
// yield and unwind of Python code, under a tool id of tavi's own; each is
// handed to the same dispatch as the profile function's events, as the call
// or return event the profile function would have seen, with the same
// argument. Code whose frames are never recorded (a decision that its code
// object alone makes) answers its first event with sys.monitoring.DISABLE,
// and costs nothing afterwards.
//
// sys.monitoring delivers events on every thread: each thread's events go to
// its target, set on the thread (a TaviProfiler, the router or the no-op) or
// taken by a thread that threading starts after a target for new threads was
// set. A thread without one costs a comparison per event.
//
// The same tool's PY_UNWIND callback makes the records of frames that raised
// (see raised.hpp) for both engines.
//
// Ownership: the engine holds a strong reference to every target it routes
// to, released when the target leaves the thread (stop(), finish(), the end
// of the thread) or stops taking new threads. Everything here runs with the
// interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tavi {

struct ProfilerState;

// The tool ids tried, in order: sys.monitoring's DEBUGGER, COVERAGE,
// PROFILER and OPTIMIZER ids are 0, 1, 2 and 5, and belong to the tools so
// named (pdb, coverage.py, cProfile); 3 and 4 are assigned to none.
inline constexpr int TOOL_IDS[] = {4, 3};

// The id tavi holds, or the first free one it would take; -1 when none is
// free (or the interpreter has no sys.monitoring). -2 with an exception set
// on failure.
int monitoring_tool_id();

// The no-op target: its events are dropped by their route, or ignored; what
// any work on the engine costs at least.
PyObject *noop_target();

// Registers the callbacks under tavi's tool id (once). False with an
// exception set on failure; RuntimeError when no tool id is free.
bool enable_monitoring();

// The PY_UNWIND callback alone, for the raised records of profilers on the
// profile function. Without a free tool id they get none. False with an
// exception set only when sys.monitoring itself fails.
bool enable_raised_records();

// Where the calling thread's events go: a TaviProfiler, the router, the
// no-op; null if nowhere. `target` must be one of these or null.
PyObject *events_target();
bool set_events_target(PyObject *target);
// Where the events of threads that threading starts from now on go.
PyObject *new_threads_target();
bool set_new_threads_target(PyObject *target);

// The profiler leaves the calling thread and new threads: its stop().
bool stop_on_thread(PyObject *profiler);
// The profiler leaves every thread, and its routes no longer count: its
// finish(), and its end.
void forget_target(PyObject *profiler);

// A profiler on the engine (installed or routed) takes part in the DISABLE
// decisions: its routes key does, until it finishes or goes (forget_target).
void count_routes_of(ProfilerState &state);

// Turns DISABLEd events back on, if any: the decisions they stand for may
// have changed (the router follows new code objects).
bool restart_disabled_events();

// Forgets the calling thread's target as its state is cleared.
void forget_thread(std::uint64_t thread_key);

}  // namespace tavi

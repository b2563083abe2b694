// Running a framework hook that fired: asking its host processor for a record
// and storing it, with the test boundaries of one-trace-per-test.
#pragma once

#include <Python.h>

#include "profiler/profiler.hpp"

namespace tavi {

bool run_hook(ProfilerState &state, int position, PyObject *frame, PyObject *event, PyObject *arg);

// Encodes a record made in Python (a dict) with the host's serializer and
// stores it in the calling thread's buffer.
bool store_record(ProfilerState &state, PyObject *record);

}  // namespace tavi

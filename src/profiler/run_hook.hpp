// Running a framework hook that fired: asking its host processor for a record
// and storing it, with the test boundaries of one-trace-per-test.
#pragma once

#include <Python.h>

#include "profiler/profiler.hpp"

namespace tavi {

bool run_hook(ProfilerState &state, int position, PyObject *frame, PyObject *event, PyObject *arg);

// A new trace: a fresh "trc_" identifier and both record buffers emptied.
void begin_new_trace(ProfilerState &state);

// The host's encoding of a value in the profiler's format, as one record.
bool encode_record(const ProfilerState &state, PyObject *value, std::string &record);

}  // namespace tavi

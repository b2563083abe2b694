"""The base of every hook processor, the timing of call/return pairs, and
the entries every framework record carries."""

import time


class Processor:
    """Records nothing; the base of every processor."""

    def process(self, frame, event, arg, call_frames):
        return None


class Durations:
    """Start times of the hooked calls still running, by frame.

    A frame runs on one thread only, and one dict operation is atomic, so
    the program's threads can share the dict without a lock.
    """

    def __init__(self):
        self._started = {}

    def start(self, frame):
        self._started[id(frame)] = time.perf_counter()

    def stop(self, frame):
        """Milliseconds since start(frame); None if its call was not seen."""
        started = self._started.pop(id(frame), None)
        if started is None:
            return None
        return round((time.perf_counter() - started) * 1000, 3)


def stamped(record, call_frames=None):
    """The record, with "timestamp" (when it was made, in the frame records'
    clock) and, given the recorded frames still running on the thread,
    "call_site": where the innermost of them was, as a frame call's
    "user_code_call_site" says it ({"call_frame_id", "line_number"}, or None
    when no recorded frame runs)."""
    record["timestamp"] = time.time()
    if call_frames is not None:
        record["call_site"] = _call_site(call_frames)
    return record


def _call_site(call_frames):
    if not call_frames:
        return None
    frame, frame_id = call_frames[-1]
    return {"call_frame_id": frame_id, "line_number": frame.f_lineno}

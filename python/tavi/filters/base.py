"""The base of every hook processor, and the timing of call/return pairs."""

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

"""The base of every hook processor."""


class Processor:
    """Records nothing; the base of every processor."""

    def process(self, frame, event, arg, call_frames):
        return None


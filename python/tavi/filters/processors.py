"""The host's hook processors, one per framework hook, in their fixed order.

The native profiler asks the processor at a hook's position for a record with
``process(frame, event, arg, call_frames)``; ``call_frames`` lists the
recorded frames still running on the thread, outermost first, as
``(frame, frame_id)`` pairs. A processor returns a dict (stored as one record
of the trace, its "type" naming the kind) or None (nothing stored).
"""


from tavi.filters.base import Processor
from tavi.filters.django_hooks import (
    DjangoChecksProcessor,
    DjangoExceptionProcessor,
    DjangoRequestProcessor,
    DjangoSetupProcessor,
    DjangoTemplateProcessor,
    DjangoTestDbProcessor,
    SqlProcessor,
)
from tavi.filters.outbound import (
    CeleryProcessor,
    HttpxProcessor,
    HueyProcessor,
    LoggingProcessor,
    PytestProcessor,
    RequestsProcessor,
    UnittestProcessor,
    Urllib3Processor,
    UrllibProcessor,
)

__all__ = ["PROCESSOR_CLASSES", "Processor", "default_processors"]

PROCESSOR_CLASSES = (
    DjangoRequestProcessor,  # 0
    DjangoTemplateProcessor,  # 1
    CeleryProcessor,  # 2
    HueyProcessor,  # 3
    RequestsProcessor,  # 4
    UrllibProcessor,  # 5
    Urllib3Processor,  # 6
    DjangoExceptionProcessor,  # 7
    LoggingProcessor,  # 8
    SqlProcessor,  # 9
    UnittestProcessor,  # 10
    PytestProcessor,  # 11
    HttpxProcessor,  # 12
    DjangoSetupProcessor,  # 13
    DjangoChecksProcessor,  # 14
    DjangoTestDbProcessor,  # 15
)


def default_processors():
    """A fresh list of the 16 processors, by hook position."""
    return [cls() for cls in PROCESSOR_CLASSES]

"""Processors for outbound HTTP (requests, httpx, urllib, urllib3), logging,
task queues (Celery, huey) and test runners (unittest, pytest)."""

from tavi.filters.base import Processor


class CeleryProcessor(Processor):
    pass


class HueyProcessor(Processor):
    def __init__(self):
        # huey's Task class, filled in by the native hook on first use.
        self.klass = None


class RequestsProcessor(Processor):
    pass


class UrllibProcessor(Processor):
    pass


class Urllib3Processor(Processor):
    pass


class LoggingProcessor(Processor):
    pass


class UnittestProcessor(Processor):
    pass


class PytestProcessor(Processor):
    pass


class HttpxProcessor(Processor):
    pass

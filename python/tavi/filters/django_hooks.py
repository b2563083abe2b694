"""Processors for Django: requests through the host middleware, templates,
SQL, uncaught exceptions, setup, system checks and test databases."""

from tavi.filters.base import Processor


class DjangoRequestProcessor(Processor):
    pass


class DjangoTemplateProcessor(Processor):
    pass


class DjangoExceptionProcessor(Processor):
    pass


class SqlProcessor(Processor):
    # Django's SQLUpdateCompiler, filled in by the native hook on first use;
    # shared by every instance.
    klass = None


class DjangoSetupProcessor(Processor):
    pass


class DjangoChecksProcessor(Processor):
    pass


class DjangoTestDbProcessor(Processor):
    pass

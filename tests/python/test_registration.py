"""Registering the native profiler: the module's two functions, how the host's
configuration is read, the TaviProfiler object and the thread hook.

Once registration succeeds, the calling thread's events reach the native
profiler, and the frames of this file are user code it records. Tests keep
that window short: most take the profile function off again right away.
"""

import gc
import importlib
import pathlib
import sys
import threading
import types
import weakref

import pytest

import tavi
import tavi.db
from hosts import DB_PATH, HOOK_COUNT, TRACE_ID, NullProcessor, host_attributes, make_host
from tavi import _tavi


@pytest.fixture(autouse=True)
def no_profiler_left_behind():
    yield
    sys.setprofile(None)
    threading.setprofile(None)


@pytest.fixture
def saves(monkeypatch):
    """Every call of the host's storage function, as (args, kwargs)."""
    calls = []
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


def registered(host):
    """Registers `host` and takes the profile function off the calling thread
    at once, so that nothing of the test is traced; returns the native profiler."""
    _tavi.register_profiler(host)
    sys.setprofile(None)
    return host.native_profiler


def earlier_profile_function(frame, event, arg):
    """Installed before a registration that must fail, which has to leave it."""


def register_expecting_failure(host, error, match=None):
    """Registers `host` over a Python-level profile function; returns the
    exception and the profile function in place afterwards."""
    sys.setprofile(earlier_profile_function)
    try:
        with pytest.raises(error, match=match) as raised:
            _tavi.register_profiler(host)
        return raised.value, sys.getprofile()
    finally:
        sys.setprofile(None)


def profile_of_a_new_thread():
    """The profile object a thread started now sees while running its target."""
    seen = []
    worker = threading.Thread(target=lambda: seen.append(sys.getprofile()))
    worker.start()
    worker.join()
    return seen[0]


def user_code(value):
    """A frame of this file: recorded while the calling thread is profiled."""
    return value + 1


# The module


def test_module_exports_its_functions_only():
    assert _tavi.__all__ == ["register_profiler", "register_noop_profiler", "frame_location", "follow_handovers"]
    assert _tavi.__doc__ == ""
    assert "TaviProfiler" not in vars(_tavi)


def test_importing_again_gives_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "tavi._tavi")
    monkeypatch.setattr(tavi, "_tavi", _tavi)
    assert importlib.import_module("tavi._tavi") is _tavi


SUB_INTERPRETER_IMPORT = """
import tavi
try:
    import tavi._tavi
except ImportError:
    pass
else:
    raise AssertionError("tavi._tavi was imported in a second interpreter")
"""


def test_a_second_interpreter_cannot_import_the_module():
    support = pytest.importorskip("test.support")
    pytest.importorskip("_testcapi")
    assert support.run_in_subinterp(SUB_INTERPRETER_IMPORT) == 0


@pytest.mark.parametrize(
    "owner, name, signature",
    [
        ("module", "register_profiler", "(profiler, *, install=True, engine='profile')"),
        ("module", "register_noop_profiler", "(*, engine='profile')"),
        ("module", "events_target", "()"),
        ("module", "set_events_target", "(target)"),
        ("module", "new_threads_target", "()"),
        ("module", "set_new_threads_target", "(target)"),
        ("module", "monitoring_tool_id", "()"),
        ("module", "frame_location", "(frame)"),
        ("module", "follow_handovers", "()"),
        ("class", "save_request_in_db", "($self)"),
        ("class", "add_record", "($self, record)"),
        ("class", "stop", "($self)"),
        ("class", "register_threading_profiler", "($self, _frame, _event, _arg)"),
    ],
)
def test_text_signatures(owner, name, signature):
    namespace = _tavi if owner == "module" else type(registered(make_host()))
    function = getattr(namespace, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None  # nothing after the signature


@pytest.mark.parametrize(
    "call",
    [
        lambda host: _tavi.register_profiler(),
        lambda host: _tavi.register_profiler(host, host),
        lambda host: _tavi.register_profiler(foo=host),
        lambda host: _tavi.register_profiler(host, profiler=host),
        lambda host: _tavi.register_noop_profiler(host),
        lambda host: _tavi.register_noop_profiler(profiler=host),
    ],
    ids=["no argument", "two arguments", "unknown keyword", "given twice", "noop with one", "noop with keyword"],
)
def test_argument_errors(call):
    host = make_host()
    with pytest.raises(TypeError):
        call(host)
    assert not hasattr(host, "native_profiler")
    assert sys.getprofile() is None


@pytest.mark.parametrize(
    "register",
    [lambda host: _tavi.register_profiler(host), lambda host: _tavi.register_profiler(profiler=host)],
    ids=["positional", "keyword"],
)
def test_registration_attaches_and_installs_a_native_profiler(register):
    host = make_host()
    result = register(host)
    installed = sys.getprofile()
    sys.setprofile(None)
    assert result is None
    assert type(host.native_profiler).__name__ == "TaviProfiler"
    assert installed is host.native_profiler
    assert threading.getprofile() is None


# Reading the host's configuration


class KeyProbe:
    """A config key that hashes like `name`, so each lookup of `name` compares
    against it and is logged; it never compares equal."""

    def __init__(self, name, log):
        self.name = name
        self.log = log

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        # Probing the table may meet this key more than once in one lookup.
        entry = f"config[{other!r}]"
        if not self.log or self.log[-1] != entry:
            self.log.append(entry)
        return NotImplemented


class UncallableRecordingHost:
    """Logs every read of a host attribute and every attribute set on it.
    Values that are exceptions are raised; a missing value is an AttributeError."""

    def __init__(self, log, values):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        self._log.append(f"profiler.{name}")
        if name not in self._values:
            raise AttributeError(name)
        value = self._values[name]
        if isinstance(value, BaseException):
            raise value
        return value

    def __setattr__(self, name, value):
        self._log.append(f"profiler.{name} =")
        object.__setattr__(self, name, value)


class RecordingHost(UncallableRecordingHost):
    def __call__(self):
        return None


MISSING = object()

READ_ORDER = [
    "profiler.config",
    "config['filters']",
    "threading.main_thread()",
    "config['sqlite_busy_timeout']",
    "config['threading']",
    "config['use_msgpack']",
    "profiler.db_path",
    "profiler.one_trace_per_test",
    "profiler.trace_id",
    "profiler.source",
    "profiler._default_include_frames",
    "profiler.native_profiler =",
]


@pytest.fixture
def read_log(monkeypatch):
    """A log of reads, which also notes the call of threading.main_thread()."""
    log = []
    main_thread = threading.main_thread

    def logged_main_thread():
        log.append("threading.main_thread()")
        return main_thread()

    monkeypatch.setattr(threading, "main_thread", logged_main_thread)
    return log


def recording_host(log, host_class=RecordingHost, **overrides):
    config = {KeyProbe(key, log): None for key in ("filters", "sqlite_busy_timeout", "threading", "use_msgpack")}
    values = host_attributes(**{"config": config} | overrides)
    values = {name: value for name, value in values.items() if value is not MISSING}
    return host_class(log, values)


def test_reads_happen_in_a_fixed_order(read_log):
    host = recording_host(read_log)
    _tavi.register_profiler(host)
    sys.setprofile(None)
    assert read_log == READ_ORDER


def test_an_uncallable_profiler_is_refused_before_any_read(read_log):
    host = recording_host(read_log, host_class=UncallableRecordingHost)
    _, profile_function = register_expecting_failure(host, TypeError, match="^profiler object is not callable$")
    assert read_log == []
    assert profile_function is earlier_profile_function
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _tavi.register_profiler(42)


class Unprintable:
    def __str__(self):
        raise ZeroDivisionError("no text")


class ProcessorsUnavailable(Exception):
    pass


class BrokenProcessors:
    """A sequence whose iteration fails part way."""

    def __len__(self):
        return HOOK_COUNT

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        yield NullProcessor()
        raise ProcessorsUnavailable


@pytest.mark.parametrize(
    "attribute, value, error, match",
    [
        ("config", MISSING, AttributeError, "config"),
        ("config", types.MappingProxyType({}), TypeError, "^'mappingproxy' object cannot be converted to '.+'$"),
        ("config", [("threading", True)], TypeError, "^'list' object cannot be converted to '.+'$"),
        ("db_path", MISSING, AttributeError, "db_path"),
        ("db_path", Unprintable(), ZeroDivisionError, "no text"),
        ("one_trace_per_test", 1, TypeError, "^'int' object cannot be converted to '.+'$"),
        ("one_trace_per_test", None, TypeError, "^'NoneType' object cannot be converted to '.+'$"),
        ("trace_id", b"trc_1", TypeError, "^'bytes' object cannot be converted to '.+'$"),
        ("trace_id", "trc_\ud800", UnicodeEncodeError, "surrogates"),
        ("source", 7, TypeError, "^'int' object cannot be converted to '.+'$"),
        ("_default_include_frames", "x" * HOOK_COUNT, TypeError, None),
        ("_default_include_frames", HOOK_COUNT, TypeError, "^'int' object cannot be converted to '.+'$"),
        ("_default_include_frames", BrokenProcessors(), ProcessorsUnavailable, None),
    ],
    ids=[
        "config missing",
        "config a mappingproxy",
        "config a list",
        "db_path missing",
        "db_path without str",
        "one_trace_per_test an int",
        "one_trace_per_test None",
        "trace_id bytes",
        "trace_id a lone surrogate",
        "source an int",
        "processors a str",
        "processors an int",
        "processors fail to iterate",
    ],
)
def test_a_bad_attribute_stops_registration_where_it_is_read(read_log, attribute, value, error, match):
    host = recording_host(read_log, **{attribute: value})
    _, profile_function = register_expecting_failure(host, error, match)
    assert read_log == READ_ORDER[: READ_ORDER.index(f"profiler.{attribute}") + 1]
    assert profile_function is earlier_profile_function
    assert threading.getprofile() is None


class LyingDict(dict):
    """Answers every subscript with True; a plain lookup does not ask it."""

    def __getitem__(self, key):
        return True

    def __missing__(self, key):
        return True


@pytest.mark.parametrize(
    "config, error, match",
    [
        ({"filters": {"include_frames": "a.py"}}, TypeError, None),
        ({"filters": {"include_frames": ["a.py", 1]}}, TypeError, "^'int' object cannot be converted to '.+'$"),
        ({"filters": {"include_frames": 5}}, TypeError, "^'int' object cannot be converted to '.+'$"),
        ({"filters": {"include_frames": [], "ignore_frames": "b.py"}}, TypeError, None),
        ({"sqlite_busy_timeout": -1}, OverflowError, None),
        ({"sqlite_busy_timeout": 2**64}, OverflowError, None),
        ({"sqlite_busy_timeout": "60"}, TypeError, None),
        ({"sqlite_busy_timeout": 1.5}, TypeError, None),
        ({"use_msgpack": "x"}, TypeError, "^'str' object cannot be converted to '.+'$"),
        ({"use_msgpack": 1}, TypeError, "^'int' object cannot be converted to '.+'$"),
        (LyingDict(use_msgpack="x"), TypeError, "^'str' object cannot be converted to '.+'$"),
    ],
    ids=[
        "include_frames a str",
        "include_frames with an int",
        "include_frames an int",
        "ignore_frames a str",
        "timeout negative",
        "timeout too large",
        "timeout a str",
        "timeout a float",
        "use_msgpack a str",
        "use_msgpack an int",
        "dict subclass read as a plain dict",
    ],
)
def test_a_bad_config_value_fails_registration(config, error, match):
    host = make_host(config=config)
    _, profile_function = register_expecting_failure(host, error, match)
    assert not hasattr(host, "native_profiler")
    assert profile_function is earlier_profile_function
    assert threading.getprofile() is None


class CollidingKey:
    """Hashes like `name` but refuses to be compared, so a lookup of `name`
    in a dict holding it raises."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise LookupError(f"cannot compare with {other!r}")


@pytest.mark.parametrize("key", ["filters", "sqlite_busy_timeout", "threading", "use_msgpack"])
def test_a_config_lookup_that_raises_is_an_internal_error(key):
    host = make_host(config={CollidingKey(key): True})
    error, profile_function = register_expecting_failure(host, BaseException)
    assert not isinstance(error, Exception)
    assert str(error).startswith(f'config.get("{key}" should not raise.')
    assert not hasattr(host, "native_profiler")
    assert profile_function is earlier_profile_function


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def saved_settings(call):
    (db_path, trace_id), keywords = call
    document_keyword = next(keyword for keyword in keywords if keyword != "timeout")
    return {"db_path": db_path, "trace_id": trace_id, "timeout": keywords["timeout"], "format": document_keyword}


DEFAULT_SETTINGS = {"db_path": DB_PATH, "trace_id": TRACE_ID, "timeout": 60, "format": "msgpack"}


@pytest.mark.parametrize(
    "overrides, settings",
    [
        ({}, {}),
        ({"config": {"filters": None}}, {}),
        ({"config": {"filters": 5}}, {}),
        ({"config": {"filters": {}}}, {}),
        ({"config": {"filters": {"ignore_frames": ["site.py"]}}}, {}),
        ({"config": {"filters": {"include_frames": [""], "ignore_frames": ()}}}, {}),
        ({"config": {"threading": "yes"}}, {}),
        ({"config": LyingDict()}, {}),
        ({"config": {"sqlite_busy_timeout": True}}, {"timeout": 1}),
        ({"config": {"sqlite_busy_timeout": 0}}, {"timeout": 0}),
        ({"config": {"sqlite_busy_timeout": Index(7)}}, {"timeout": 7}),
        ({"config": {"sqlite_busy_timeout": 2**64 - 1}}, {"timeout": 2**64 - 1}),
        ({"config": {"use_msgpack": True}}, {}),
        ({"config": {"use_msgpack": False}}, {"format": "json_string"}),
        ({"db_path": pathlib.Path("/srv/traces/t.sqlite3")}, {"db_path": "/srv/traces/t.sqlite3"}),
        ({"trace_id": "", "source": ""}, {"trace_id": ""}),
    ],
    ids=[
        "empty config",
        "filters None",
        "filters not subscriptable",
        "filters empty",
        "ignore_frames only",
        "empty patterns",
        "threading a str",
        "dict subclass",
        "timeout True",
        "timeout zero",
        "timeout through __index__",
        "largest timeout",
        "msgpack",
        "json",
        "db_path a Path",
        "empty trace_id and source",
    ],
)
def test_accepted_configuration_reaches_the_storage_call(saves, overrides, settings):
    registered(make_host(**overrides)).save_request_in_db()
    assert [saved_settings(call) for call in saves] == [DEFAULT_SETTINGS | settings]


# The TaviProfiler object


@pytest.fixture
def native_profiler():
    return registered(make_host())


def test_profiler_class_identity(native_profiler):
    profiler_type = type(native_profiler)
    names = profiler_type.__module__, profiler_type.__name__, profiler_type.__qualname__
    assert names == ("tavi._tavi", "TaviProfiler", "TaviProfiler")
    assert profiler_type.__bases__ == (object,)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"profiler": 1})])
def test_the_class_has_no_constructor(native_profiler, args, kwargs):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        type(native_profiler)(*args, **kwargs)


@pytest.mark.parametrize("name", ["trace_id", "save_request_in_db", "__dict__"])
def test_attributes_cannot_be_set(native_profiler, name):
    with pytest.raises(AttributeError):
        setattr(native_profiler, name, "changed")


def test_methods_refuse_another_self(native_profiler, saves):
    profiler_type = type(native_profiler)
    with pytest.raises(TypeError):
        profiler_type.save_request_in_db(object())
    with pytest.raises(TypeError):
        profiler_type.register_threading_profiler(make_host(), None, None, None)
    assert saves == []
    assert sys.getprofile() is None


LAST_REFERENCES = {
    "native_profiler attribute": lambda host: delattr(host, "native_profiler"),
    "calling thread's profile function": lambda host: _tavi.register_noop_profiler(),
    "threading hook": lambda host: threading.setprofile(None),
}


@pytest.mark.parametrize("last", list(LAST_REFERENCES))
def test_the_profiler_lives_while_referenced_and_dies_unsaved(saves, last):
    # Only the native profiler holds the processor, so the processor's
    # weakref dies exactly when the profiler is freed.
    processor = NullProcessor()
    processor_alive = weakref.ref(processor)
    host = make_host(config={"threading": True}, _default_include_frames=[processor] * HOOK_COUNT)
    del processor
    _tavi.register_profiler(host)
    user_code(1)  # records that are never saved
    del host._default_include_frames
    for name, release in LAST_REFERENCES.items():
        if name != last:
            release(host)
    gc.collect()
    alive_with_one_reference = processor_alive() is not None
    LAST_REFERENCES[last](host)
    gc.collect()
    assert alive_with_one_reference
    assert processor_alive() is None
    assert saves == []


def test_registering_again_replaces_the_profiler(saves):
    host = make_host()
    _tavi.register_profiler(host)
    first = host.native_profiler
    _tavi.register_profiler(host)
    installed = sys.getprofile()
    sys.setprofile(None)
    assert host.native_profiler is not first
    assert installed is host.native_profiler
    del first
    gc.collect()
    assert saves == []


class SlottedHost:
    __slots__ = tuple(host_attributes())

    def __init__(self):
        for name, value in host_attributes().items():
            setattr(self, name, value)

    def __call__(self):
        return None


def earlier_thread_hook(frame, event, arg):
    return None


@pytest.mark.parametrize("threading_on", [False, True], ids=["threading off", "threading on"])
def test_a_host_that_takes_no_new_attribute_is_not_profiled(threading_on):
    host = SlottedHost()
    host.config = {"threading": threading_on}
    threading.setprofile(earlier_thread_hook)
    try:
        _, profile_function = register_expecting_failure(host, AttributeError, match="native_profiler")
        thread_hook = threading.getprofile()
    finally:
        threading.setprofile(None)
    assert profile_function is earlier_profile_function
    assert thread_hook is earlier_thread_hook


# The thread hook


def test_threading_hands_the_thread_hook_to_threading():
    native = registered(make_host(config={"threading": True}))
    hook = threading.getprofile()
    assert (hook.__self__, hook.__name__) == (native, "register_threading_profiler")
    assert profile_of_a_new_thread() is native


@pytest.mark.parametrize("value", [False, 1, "yes", None, MISSING], ids=repr)
def test_no_thread_hook_unless_threading_is_true(value):
    config = {} if value is MISSING else {"threading": value}
    registered(make_host(config=config))
    assert threading.getprofile() is None
    assert profile_of_a_new_thread() is None


class Refused(Exception):
    pass


def refusing_setprofile(function):
    raise Refused("threading refused the hook")


def test_a_refused_thread_hook_leaves_nothing_installed(monkeypatch):
    monkeypatch.setattr(threading, "setprofile", refusing_setprofile)
    host = make_host(config={"threading": True})
    host.native_profiler = None
    _, profile_function = register_expecting_failure(host, Refused)
    assert profile_function is earlier_profile_function
    assert host.native_profiler is None


class ReadOnce:
    """A host whose config can be read once only."""

    def __init__(self):
        attributes = host_attributes()
        del attributes["config"]
        self.__dict__.update(attributes)
        self.config_reads = 0

    @property
    def config(self):
        self.config_reads += 1
        if self.config_reads > 1:
            raise AssertionError("config read again")
        return {"threading": True}

    def __call__(self):
        return None


def test_the_config_is_read_once_even_for_the_thread_hook():
    host = ReadOnce()
    native = registered(host)
    hook = threading.getprofile()
    assert (hook.__self__, hook.__name__) == (native, "register_threading_profiler")
    assert host.config_reads == 1


@pytest.mark.parametrize(
    "args, kwargs",
    [((None, None, None), {}), ((), {"_frame": 1, "_event": "call", "_arg": None})],
    ids=["positional", "keywords"],
)
def test_register_threading_profiler_installs_on_the_calling_thread(native_profiler, args, kwargs):
    try:
        result = native_profiler.register_threading_profiler(*args, **kwargs)
        installed = sys.getprofile()
    finally:
        sys.setprofile(None)
    assert result is None
    assert installed is native_profiler


@pytest.mark.parametrize(
    "args, kwargs",
    [((None, None), {}), ((None, None, None, None), {}), ((None, None, None), {"extra": 1}), ((None,), {"_arg": 1})],
    ids=["two", "four", "unknown keyword", "missing _event"],
)
def test_register_threading_profiler_argument_errors(native_profiler, args, kwargs):
    with pytest.raises(TypeError):
        native_profiler.register_threading_profiler(*args, **kwargs)
    assert sys.getprofile() is None


def test_noop_profiler_stops_the_calling_thread_only():
    host = make_host(config={"threading": True})
    _tavi.register_profiler(host)
    before = sys.getprofile()
    _tavi.register_noop_profiler()
    after = sys.getprofile()
    assert before is host.native_profiler
    assert after is None
    assert threading.getprofile().__self__ is host.native_profiler
    assert profile_of_a_new_thread() is host.native_profiler


def test_registered_without_install_the_thread_stays_as_it_was():
    host = make_host()
    _tavi.register_profiler(host, install=False)
    assert sys.getprofile() is None
    assert type(host.native_profiler).__name__ == "TaviProfiler"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda native: native.add_record(["not", "a", "dict"]), "dict"),
        (lambda native: _tavi.frame_location("views.py:3"), "frame"),
    ],
    ids=["add_record", "frame_location"],
)
def test_host_facing_functions_refuse_the_wrong_type(call, message):
    with pytest.raises(TypeError, match=message):
        call(registered(make_host()))

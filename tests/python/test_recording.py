"""What the profile callback records for the program's own code: frame
records, call sites, generators, hooks and filters, and failures that end up
as warnings instead of disturbing the program."""

import asyncio
import builtins
import collections
import collections.abc
import functools
import json
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

import tavi.serialize
from tavi import _tavi
from recording_support import (
    FRAME_ID,
    RECORD_KEYS,
    compact_json,
    define,
    events,
    frame_records,
    line_of,
    processors_with,
    raw_entries,
    raw_items,
    storage,  # noqa: F401  (fixture)
    tavi_warnings,  # noqa: F401  (fixture)
    tracer,  # noqa: F401  (fixture)
    without_lines,
)

HERE = __file__
RELATIVE_HERE = os.path.relpath(HERE)
MIDDLEWARE = "/srv/app/tavi/middleware.py"
GET_RESPONSE_SOURCE = "def get_response(request):\n    return request\n"


@pytest.fixture(params=["msgpack", "json"])
def use_msgpack(request):
    return request.param == "msgpack"


def mark(name):
    return line_of(HERE, name)


# --- workloads ----------------------------------------------------------------------
# Module level, so that their records have stable names and line numbers.

def inner(value):
    doubled = value * 2
    return [doubled, len("ab")]  # len is a builtin: no record of its own


def middle(value):
    return inner(value)  # mark: middle-calls-inner


def outer():
    return middle(3)  # mark: outer-calls-middle


def raises(value):
    message = f"no {value}"
    raise KeyError(message)  # mark: raises


def passes_on(value):
    return raises(value)  # mark: passes-on


def catches():
    try:
        passes_on("boom")
    except KeyError:
        pass
    return none_returned()


def none_returned():
    return None


class Tripwire(Exception):
    """Its __str__ and __repr__ must never run while recording."""

    def __str__(self):
        raise AssertionError("str() of the exception ran")

    __repr__ = __str__


def raises_tripwire():
    raise Tripwire("wired")  # mark: tripwire


def cleans_up():
    try:
        yield "first"  # mark: cleans-up
    finally:
        pass  # 3.13 runs a generator that close() ends only if it has a handler


def closes_early():
    generator = cleans_up()
    next(generator)
    generator.close()  # GeneratorExit leaves the generator at its yield
    try:
        raises_tripwire()
    except Tripwire:
        return "caught"


def countdown():
    yield "first"
    yield "second"


def drain():
    return list(countdown())  # mark: drain-resumes-countdown


async def ticks():
    yield 1
    yield [2]


async def consume_ticks():
    return [value async for value in ticks()]


def lineless_caller():
    return survivor()


lineless_caller.__code__ = without_lines(lineless_caller.__code__)


def on_object(pairs):
    return dict(pairs)


def decode_with_hook():
    return json.loads('{"a": {"b": 1}}', object_pairs_hook=on_object)  # mark: json-calls-back


def survivor():
    return "recorded"


def poisoned(poison):
    return None


def survives(trigger):
    trigger()
    return survivor()  # mark: survives-calls-survivor


def drops_poison(poison):
    del poison
    return survivor()  # mark: drops-poison-calls-survivor


def calls_poisoned_then_more():
    drops_poison(1)  # mark: calls-poisoned
    return survivor()  # mark: calls-survivor-after-poisoned


class Token:
    pass


def returns_poison_holding(tokens):
    token = Token()
    tokens.append(weakref.ref(token))
    return {"poison": True}


def gets_poison_then_more(tokens):
    returns_poison_holding(tokens)
    released = tokens[0]() is None  # the returned frame's locals are gone
    survivor()  # mark: gets-poison-calls-survivor
    return released


def stops_profiling(pause):
    pause()  # so this frame's return is never seen


def resumes_profiling(host, pause, resume):
    stops_profiling(pause)
    resume(host.native_profiler)
    return "resumed"


# --- frame records ------------------------------------------------------------------

def test_nested_calls_carry_identifiers_and_call_sites(tracer, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(outer)
    records = trace.saved_records()

    assert events(records) == [
        ("call", "outer"), ("call", "middle"), ("call", "inner"),
        ("return", "inner"), ("return", "middle"), ("return", "outer"),
    ]
    calls = {record["co_name"]: record for record in records if record["event"] == "call"}
    ids = {name: record["frame_id"] for name, record in calls.items()}
    assert all(FRAME_ID.fullmatch(frame_id) for frame_id in ids.values())
    assert len(set(ids.values())) == 3
    for record in records[3:]:
        assert record["frame_id"] == ids[record["co_name"]]
        assert record["user_code_call_site"] is None
    assert calls["outer"]["user_code_call_site"] is None
    assert calls["middle"]["user_code_call_site"] == {
        "call_frame_id": ids["outer"], "line_number": mark("outer-calls-middle")}
    assert calls["inner"]["user_code_call_site"] == {
        "call_frame_id": ids["middle"], "line_number": mark("middle-calls-inner")}


def test_record_fields(tracer, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    before = time.time()
    trace.run(inner, 3)
    after = time.time()
    call, ret = trace.saved_records()

    first_line = inner.__code__.co_firstlineno
    assert call == {
        "path": f"{RELATIVE_HERE}:{first_line}",
        "co_name": "inner",
        "qualname": f"{__name__}.inner",
        "event": "call",
        "frame_id": call["frame_id"],
        "arg": None,
        "locals": {"value": 3},
        "thread": threading.current_thread().name,
        "thread_native_id": threading.get_native_id(),
        "timestamp": call["timestamp"],
        "type": "frame",
        "user_code_call_site": None,
    }
    assert ret["path"] == f"{RELATIVE_HERE}:{first_line + 2}"
    assert (ret["arg"], ret["locals"]) == ([6, 2], {"value": 3, "doubled": 6})
    assert before <= call["timestamp"] <= ret["timestamp"] <= after
    assert list(call) == list(ret) == RECORD_KEYS


def test_a_frame_left_by_an_exception_is_followed_by_a_raised_record(tracer, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(catches)
    records = trace.save()["frames_of_interest"]

    assert [(r["type"], r["event"], r.get("co_name")) for r in records] == [
        ("frame", "call", "catches"), ("frame", "call", "passes_on"), ("frame", "call", "raises"),
        ("frame", "return", "raises"), ("raised", "return", None),
        ("frame", "return", "passes_on"), ("raised", "return", None),
        ("frame", "call", "none_returned"), ("frame", "return", "none_returned"),  # None, not raised
        ("frame", "return", "catches"),
    ]
    # The frame record stays as it was: no value, the locals at the raise.
    assert (records[3]["arg"], records[3]["locals"]) == (None, {"value": "boom", "message": "no boom"})
    assert records[4] == {
        "type": "raised", "event": "return", "frame_id": records[2]["frame_id"],
        "exception": "KeyError", "message": "'no boom'", "line_number": mark("raises"),
    }
    assert (records[6]["frame_id"], records[6]["line_number"]) == (records[1]["frame_id"], mark("passes-on"))


def test_raised_records_run_none_of_the_programs_code(tracer, tavi_warnings, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    assert trace.run(closes_early) == "caught"
    records = trace.save()["frames_of_interest"]

    assert tavi_warnings() == []
    raised = [r for r in records if r["type"] == "raised"]
    ids = {r["frame_id"]: r["co_name"] for r in records if r["type"] == "frame"}
    assert [(ids[r["frame_id"]], r["exception"], r["message"], r["line_number"]) for r in raised] == [
        ("cleans_up", "GeneratorExit", "", mark("cleans-up") + 2),
        ("raises_tripwire", f"{__name__}.Tripwire", None, mark("tripwire")),
    ]


def test_a_generator_gets_a_new_identifier_at_every_resume(tracer):
    trace = tracer(include=[HERE])
    trace.run(drain)
    records = trace.saved_records()

    assert events(records) == [("call", "drain")] + [("call", "countdown"), ("return", "countdown")] * 3 + [
        ("return", "drain")]
    drain_id = records[0]["frame_id"]
    resumes, suspensions = records[1:-1:2], records[2:-1:2]
    assert len({record["frame_id"] for record in resumes}) == 3
    assert [record["frame_id"] for record in suspensions] == [record["frame_id"] for record in resumes]
    assert [record["arg"] for record in suspensions] == ["first", "second", None]
    for record in resumes:
        assert record["user_code_call_site"] == {
            "call_frame_id": drain_id, "line_number": mark("drain-resumes-countdown")}


def test_an_async_generator_yields_its_values(tracer, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    assert trace.run(asyncio.run, consume_ticks()) == [1, [2]]
    records = trace.saved_records()

    suspensions = [record for record in records if record["co_name"] == "ticks" and record["event"] == "return"]
    assert [record["arg"] for record in suspensions] == [1, [2], None]


def test_a_frame_without_a_line_is_recorded_without_one(tracer, tavi_warnings, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(lineless_caller)
    records = trace.saved_records()

    assert tavi_warnings() == []
    assert events(records) == [
        ("call", "lineless_caller"), ("call", "survivor"), ("return", "survivor"), ("return", "lineless_caller")]
    assert records[0]["path"] == records[3]["path"] == RELATIVE_HERE  # no ":line"
    assert records[1]["user_code_call_site"] == {"call_frame_id": records[0]["frame_id"], "line_number": None}


def test_a_call_through_library_code_names_the_recorded_caller(tracer):
    trace = tracer(include=[HERE])
    trace.run(decode_with_hook)
    records = trace.saved_records()

    # json's own frames are library code: only ours are recorded.
    assert events(records) == [("call", "decode_with_hook")] + [("call", "on_object"), ("return", "on_object")] * 2 + [
        ("return", "decode_with_hook")]
    caller = {"call_frame_id": records[0]["frame_id"], "line_number": mark("json-calls-back")}
    assert records[1]["user_code_call_site"] == records[3]["user_code_call_site"] == caller


@pytest.mark.parametrize("sequence", [
    [{"include": [HERE]}, {"ignore": [HERE]}, {"include": [HERE]}, {}, {"ignore": [HERE]}],
    [{"ignore": [HERE]}, {}, {"ignore": [HERE, "elsewhere.py"]}, {"ignore": [HERE]}],
])
def test_profilers_made_one_after_another_route_the_same_code_by_their_own_patterns(tracer, sequence):
    for options in sequence:
        trace = tracer(**options)
        trace.run(inner, 1)
        recorded = events(trace.saved_records())
        assert recorded == ([] if options.get("ignore") else [("call", "inner"), ("return", "inner")]), options


def keeps_a_cell(first, second):
    captured = first * 2
    gone = 1
    del gone

    def reads_it(extra):
        return captured + extra

    result = reads_it(second)
    return result


def test_locals_are_the_bound_names_in_the_frames_order(tracer, use_msgpack):
    # Arguments, a cell and a free variable, a name deleted and one not bound
    # yet: the same keys, values and order on every interpreter.
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(keeps_a_cell, 20, 1)
    outer_call, inner_call, inner_return, outer_return = trace.saved_records()

    assert list(outer_call["locals"].items()) == [("first", 20), ("second", 1)]
    assert list(inner_call["locals"].items()) == [("extra", 1), ("captured", 40)]
    assert list(inner_return["locals"].items()) == [("extra", 1), ("captured", 40)]
    assert list(outer_return["locals"]) == ["first", "second", "reads_it", "result", "captured"]
    assert (outer_return["locals"]["captured"], outer_return["locals"]["result"]) == (40, 41)


def adds_a_name(value):
    sys._getframe().f_locals["added"] = value * 2
    return value


def test_a_name_added_through_f_locals_shows_in_the_next_record(tracer, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(adds_a_name, 4)
    call, ret = trace.saved_records()

    assert call["locals"] == {"value": 4}
    assert list(ret["locals"].items()) == [("value", 4), ("added", 8)]


def shadows_the_builtins(value):
    __builtins__ = {"len": None}
    return value, __builtins__


def test_a_function_local_named_builtins_is_left_out(tracer, use_msgpack):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(shadows_the_builtins, 3)
    call, ret = trace.saved_records()

    assert (call["locals"], ret["locals"]) == ({"value": 3}, {"value": 3})
    assert ret["arg"] == [3, {"len": None}]


def test_module_level_locals_leave_out_the_builtins(tracer):
    namespace = {"__name__": "snippet", "__builtins__": builtins}
    code = compile("answer = 6 * 7\n", HERE, "exec")
    trace = tracer(include=[HERE])
    trace.run(exec, code, namespace)
    call, ret = trace.saved_records()

    assert call["qualname"] == "snippet.<module>"
    assert call["locals"] == {"__name__": "snippet"}
    assert ret["locals"] == {"__name__": "snippet", "answer": 42}
    assert namespace["__builtins__"] is builtins


def test_code_run_with_nameless_globals_is_recorded_without_a_qualname(tracer, tavi_warnings, use_msgpack):
    # As exec(code, {}) and template engines run code: no module to name it by.
    namespace = {"survivor": survivor}
    exec(compile("def nameless():\n    return survivor()\n", HERE, "exec"), namespace)
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(namespace["nameless"])
    records = trace.saved_records()

    assert tavi_warnings() == []
    assert events(records) == [
        ("call", "nameless"), ("call", "survivor"), ("return", "survivor"), ("return", "nameless")]
    assert [record["qualname"] for record in records] == [
        None, f"{__name__}.survivor", f"{__name__}.survivor", None]


class WatchedMapping(collections.abc.MutableMapping):
    """A namespace of the program's: every read through its methods is noted."""

    def __init__(self):
        self.items_held = {}
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(("__getitem__", key))
        return self.items_held[key]

    def __setitem__(self, key, value):
        self.items_held[key] = value

    def __delitem__(self, key):
        del self.items_held[key]

    def __iter__(self):
        self.reads.append(("__iter__",))
        return iter(self.items_held)

    def __len__(self):
        self.reads.append(("__len__",))
        return len(self.items_held)

    def keys(self):
        self.reads.append(("keys",))
        return self.items_held.keys()


class WatchedDict(dict):
    """A dict subclass whose own reads are noted."""

    reads = []

    def __iter__(self):
        self.reads.append("__iter__")
        return super().__iter__()

    def keys(self):
        self.reads.append("keys")
        return super().keys()

    def __getitem__(self, key):
        self.reads.append("__getitem__")
        return super().__getitem__(key)


class InNamespace(type):
    """Runs class bodies in the namespace its keyword names."""

    @classmethod
    def __prepare__(mcs, name, bases, within):
        return within

    def __new__(mcs, name, bases, namespace, within):
        # Read as neither mapping would let tavi read it.
        items = namespace.items_held if isinstance(namespace, WatchedMapping) else dict.items(namespace)
        return super().__new__(mcs, name, bases, dict(items))


def class_body_in(namespace):
    class Body(metaclass=InNamespace, within=namespace):
        answer = 42

    return Body


def code_in(namespace):
    exec(compile("answer = 6 * 7\n", HERE, "exec"), {"__name__": "snippet"}, namespace)


@pytest.mark.parametrize("run", [class_body_in, code_in], ids=["class body", "exec"])
def test_locals_of_the_programs_mapping_are_recorded_without_running_its_methods(tracer, tavi_warnings,
                                                                                 use_msgpack, run):
    plain, namespace = WatchedMapping(), WatchedMapping()
    run(plain)
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(run, namespace)
    call, ret = [record for record in trace.saved_records() if record["co_name"] in ("Body", "<module>")]

    # Only the interpreter's own reads (a class body's __name__), as without tavi.
    assert namespace.reads == plain.reads and tavi_warnings() == []
    # Recorded as the object it is: its class and fields.
    assert call["locals"]["__class__"] == f"{__name__}.WatchedMapping"
    assert ret["locals"]["__class__"] == f"{__name__}.WatchedMapping"
    assert ret["locals"]["items_held"]["answer"] == 42


@pytest.mark.parametrize("run", [class_body_in, code_in], ids=["class body", "exec"])
def test_locals_of_a_dict_subclass_are_read_from_the_dict(tracer, use_msgpack, run):
    # With "__builtins__", which a record leaves out: the dict is copied.
    WatchedDict.reads.clear()
    run(WatchedDict(__builtins__=builtins))
    plain_reads = list(WatchedDict.reads)
    WatchedDict.reads.clear()
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(run, WatchedDict(__builtins__=builtins))
    call, ret = [record for record in trace.saved_records() if record["co_name"] in ("Body", "<module>")]

    assert WatchedDict.reads == plain_reads
    assert ret["locals"]["answer"] == 42
    assert "__class__" not in ret["locals"] and "__builtins__" not in ret["locals"]


def test_msgpack_record_bytes(tracer, storage):
    trace = tracer(include=[HERE])
    trace.run(inner, 3)
    trace.native.save_request_in_db()
    frames_of_interest = dict(raw_entries(storage.document))["frames_of_interest"]
    call, ret = raw_items(frames_of_interest)

    for record in (call, ret):
        assert record.startswith(b"\x8c\xa4path")
        assert [key for key, _ in raw_entries(record)] == RECORD_KEYS
        assert record.endswith(b"\xb3user_code_call_site\xc0")
        assert dict(raw_entries(record))["timestamp"][0] == 0xcb  # always a float 64


def test_json_record_text(tracer, storage):
    trace = tracer(include=[HERE], use_msgpack=False)
    trace.run(inner, 3)
    records = trace.saved_records()
    text = storage.document

    assert len(records) == 2
    for record in records:
        assert list(record) == RECORD_KEYS
        compact = compact_json(record)
        assert compact.startswith('{"path":')
        assert compact.endswith(',"type":"frame","user_code_call_site":null}')
        assert compact in text


def test_host_json_is_embedded_compactly(tracer, storage, monkeypatch):
    # Key order and the exact text of numbers survive; whitespace does not.
    monkeypatch.setattr(tavi.serialize, "dump_json", lambda value: ' { "n" : 1.50 ,\n "e": [-0E+2, 10] } ')
    trace = tracer(include=[HERE], use_msgpack=False)
    trace.run(survivor)
    trace.native.save_request_in_db()

    embedded = '{"n":1.50,"e":[-0E+2,10]}'
    assert storage.document.count(f'"arg":{embedded},"locals":{embedded},') == 2


# --- which frames are recorded ------------------------------------------------------

@pytest.mark.parametrize(
    "include, ignore, processor_events, recorded",
    [
        ([], [], ["call", "return"], []),
        ([], ["/tavi/middleware.py"], [], []),
        (["/tavi/middleware.py"], [], [], ["call", "return"]),
        (["/tavi/middleware.py"], ["/tavi/middleware.py"], [], ["call", "return"]),
    ],
    ids=["hook", "ignored-before-hooks", "included-before-hooks", "include-beats-ignore"],
)
def test_patterns_come_before_hooks(tracer, include, ignore, processor_events, recorded):
    asked = []
    processors = processors_with(lambda frame, event, arg, call_frames: asked.append(event))
    get_response = define(GET_RESPONSE_SOURCE, MIDDLEWARE, "get_response")
    trace = tracer(include=include, ignore=ignore, processors=processors)
    trace.run(get_response, None)

    assert asked == processor_events
    assert [record["event"] for record in trace.saved_records()] == recorded


def test_an_ignored_user_file_is_not_recorded(tracer):
    trace = tracer(ignore=[os.path.basename(HERE)])
    trace.run(outer)
    assert trace.save()["frames_of_interest"] == []


# --- failures -----------------------------------------------------------------------

class ProcessorFailure(Exception):
    pass


def raise_failure(*args):
    raise ProcessorFailure("process failed")


def serializer_misbehaving_on_poison(monkeypatch, name, result):
    """Replaces tavi.serialize.<name> by one that gives `result` (or raises
    it) for locals holding "poison", and serializes everything else."""
    real = getattr(tavi.serialize, name)

    def serializer(value):
        if isinstance(value, dict) and "poison" in value:
            if isinstance(result, BaseException):
                raise result
            return result
        return real(value)

    monkeypatch.setattr(tavi.serialize, name, serializer)


def hook_trigger():
    return functools.partial(define(GET_RESPONSE_SOURCE, MIDDLEWARE, "get_response"), None)


def poison_trigger():
    return functools.partial(poisoned, 1)


FAILURES = [
    # id, host options, serializer misbehaviour, trigger, exception type
    ("processor-raises", {"processors": processors_with(raise_failure)}, None, hook_trigger, ProcessorFailure),
    ("processor-returns-list", {"processors": processors_with(lambda *args: [1])}, None, hook_trigger, TypeError),
    ("processor-missing", {"processors": []}, None, hook_trigger, IndexError),
    ("serializer-raises", {}, ("dump_msgpack", RuntimeError("cannot")), poison_trigger, RuntimeError),
    ("msgpack-str", {}, ("dump_msgpack", "\x80"), poison_trigger, TypeError),
    ("msgpack-out-of-range", {}, ("dump_msgpack", [0x81, 256]), poison_trigger, OverflowError),
    ("json-bytes", {"use_msgpack": False}, ("dump_json", b"{}"), poison_trigger, TypeError),
    ("json-invalid", {"use_msgpack": False}, ("dump_json", '{"a": 1'), poison_trigger, ValueError),
    ("json-two-values", {"use_msgpack": False}, ("dump_json", "{} {}"), poison_trigger, ValueError),
    ("json-surrogate", {"use_msgpack": False}, ("dump_json", '"\ud800"'), poison_trigger, UnicodeEncodeError),
]


@pytest.mark.parametrize(
    "options, misbehaviour, make_trigger, error",
    [case[1:] for case in FAILURES],
    ids=[case[0] for case in FAILURES],
)
def test_a_failed_event_is_one_warning_and_recording_goes_on(
    tracer, tavi_warnings, monkeypatch, options, misbehaviour, make_trigger, error
):
    if misbehaviour is not None:
        serializer_misbehaving_on_poison(monkeypatch, *misbehaviour)
    trigger = make_trigger()
    trace = tracer(include=[HERE], **options)
    trace.run(survives, trigger)
    records = trace.saved_records()

    failures = tavi_warnings()
    assert len(failures) == 2  # the trigger's call and its return
    assert all(isinstance(failure, error) for failure in failures)
    assert events(records) == [
        ("call", "survives"), ("call", "survivor"), ("return", "survivor"), ("return", "survives")]
    # The failed events kept the call-frame stack in step.
    assert records[1]["user_code_call_site"] == {
        "call_frame_id": records[0]["frame_id"], "line_number": mark("survives-calls-survivor")}


def test_a_call_that_failed_still_opens_its_frame(tracer, tavi_warnings, monkeypatch):
    serializer_misbehaving_on_poison(monkeypatch, "dump_msgpack", RuntimeError("cannot"))
    trace = tracer(include=[HERE])
    trace.run(calls_poisoned_then_more)
    records = trace.saved_records()

    assert len(tavi_warnings()) == 1  # only the call still had "poison" in its locals
    assert events(records) == [
        ("call", "calls_poisoned_then_more"),
        ("call", "survivor"), ("return", "survivor"),
        ("return", "drops_poison"),
        ("call", "survivor"), ("return", "survivor"),
        ("return", "calls_poisoned_then_more"),
    ]
    outer_id, poisoned_id = records[0]["frame_id"], records[3]["frame_id"]
    assert FRAME_ID.fullmatch(poisoned_id)
    assert poisoned_id not in {record["frame_id"] for record in records if record["event"] == "call"}
    # Its callee names it, and once it returned, calls come from its caller again.
    assert [records[1]["user_code_call_site"], records[4]["user_code_call_site"]] == [
        {"call_frame_id": poisoned_id, "line_number": mark("drops-poison-calls-survivor")},
        {"call_frame_id": outer_id, "line_number": mark("calls-survivor-after-poisoned")},
    ]
    assert records[6]["frame_id"] == outer_id


def test_a_return_that_failed_still_closes_its_frame(tracer, tavi_warnings, monkeypatch):
    # Bytes that are no MessagePack value fail the event without a Python
    # traceback, which would keep the frame alive.
    serializer_misbehaving_on_poison(monkeypatch, "dump_msgpack", b"\xc1")
    trace = tracer(include=[HERE])
    assert trace.run(gets_poison_then_more, []) is True
    records = trace.saved_records()

    assert len(tavi_warnings()) == 1  # the return value of returns_poison_holding
    assert events(records) == [
        ("call", "gets_poison_then_more"),
        ("call", "returns_poison_holding"),
        ("call", "survivor"), ("return", "survivor"),
        ("return", "gets_poison_then_more"),
    ]
    outer_id = records[0]["frame_id"]
    assert records[2]["user_code_call_site"] == {
        "call_frame_id": outer_id, "line_number": mark("gets-poison-calls-survivor")}
    assert records[4]["frame_id"] == outer_id


def test_frames_whose_returns_were_missed_close_with_the_frame_below(tracer):
    trace = tracer(include=[HERE])
    trace.run(resumes_profiling, trace.host, trace.pause, trace.resume)
    trace.run(survivor)
    records = trace.saved_records()

    assert events(records) == [
        ("call", "resumes_profiling"), ("call", "stops_profiling"),
        ("return", "resumes_profiling"),  # stops_profiling, still open above it, closed with it
        ("call", "survivor"), ("return", "survivor"),
    ]
    assert records[2]["frame_id"] == records[0]["frame_id"]
    assert records[3]["user_code_call_site"] is None  # nothing was left on the stack


# --- MessagePack from the host that a document could not hold -----------------------

def returns_poison():
    return {"poison": True}


SURVIVES = [("call", "survives"), ("call", "survivor"), ("return", "survivor"), ("return", "survives")]

# Where the misbehaving serializer's bytes would go.
BAD_BYTES_POSITIONS = [
    # id, host options, trigger, failed events, the events recorded
    ("locals", {}, poison_trigger, 2, SURVIVES),
    # Only the return carries the value: the call is recorded.
    ("arg", {}, lambda: returns_poison, 1, SURVIVES[:1] + [("call", "returns_poison")] + SURVIVES[1:]),
    ("hook", {"processors": processors_with(lambda *args: {"poison": True})}, hook_trigger, 2, SURVIVES),
]

NOT_ONE_VALUE = "tavi.serialize.dump_msgpack returned bytes that are not one MessagePack value: "
NOT_A_MAP = "tavi.serialize.dump_msgpack returned a hook record that is not a MessagePack map"
EVERYWHERE = [position[0] for position in BAD_BYTES_POSITIONS]

BAD_BYTES = [
    # id, what the host's dump_msgpack returns, the warning's message, the positions it fails in
    ("empty", b"", NOT_ONE_VALUE + "no bytes", EVERYWHERE),
    ("truncated", b"\x82\xa1a\x01", NOT_ONE_VALUE + "truncated at offset 4", EVERYWHERE),
    ("trailing-byte", b"\x80\xc0", NOT_ONE_VALUE + "trailing bytes from offset 1", EVERYWHERE),
    ("never-used-byte", b"\xc1", NOT_ONE_VALUE + "invalid byte 0xc1 at offset 0", EVERYWHERE),
    ("str-marker-too-few-bytes", b"\xa5abc", NOT_ONE_VALUE + "truncated at offset 4", EVERYWHERE),
    ("array-as-hook-record", b"\x92\x01\x02", NOT_A_MAP, ["hook"]),
]


@pytest.mark.parametrize(
    "options, make_trigger, failed, recorded, result, message",
    [
        pytest.param(*position[1:], *bad[1:3], id=f"{bad[0]}-{position[0]}")
        for bad in BAD_BYTES
        for position in BAD_BYTES_POSITIONS
        if position[0] in bad[3]
    ],
)
def test_host_bytes_that_are_not_one_msgpack_value_fail_their_event_only(
    tracer, tavi_warnings, monkeypatch, options, make_trigger, failed, recorded, result, message
):
    serializer_misbehaving_on_poison(monkeypatch, "dump_msgpack", result)
    trace = tracer(include=[HERE], **options)
    trace.run(survives, make_trigger())
    records = trace.save()["frames_of_interest"]  # the document decodes

    failures = tavi_warnings()
    assert [(type(failure), str(failure)) for failure in failures] == [(ValueError, message)] * failed
    assert frame_records(records) == records
    assert events(records) == recorded


def returns_a_value():
    return {"returned": 1}


# Valid, though not all in their smallest forms: stored as they are.
VALID_BYTES = [
    ("nil", b"\xc0"),
    ("arrays", b"\x92\x90\x80"),
    ("str8-of-one-byte", b"\xd9\x01a"),
    ("uint64-of-one", b"\xcf\x00\x00\x00\x00\x00\x00\x00\x01"),
    ("ext8", b"\xc7\x01\x05x"),
    ("map16", b"\xde\x00\x01\xa1k\xc3"),
    ("map32", b"\xdf\x00\x00\x00\x01\xa1k\xc2"),
]
VALID_MAPS = [case for case in VALID_BYTES if case[0].startswith("map")]


@pytest.mark.parametrize("value", [case[1] for case in VALID_BYTES], ids=[case[0] for case in VALID_BYTES])
def test_valid_host_bytes_are_stored_byte_for_byte_in_frame_records(tracer, storage, monkeypatch, value):
    monkeypatch.setattr(tavi.serialize, "dump_msgpack", lambda _: value)
    trace = tracer(include=[HERE])
    trace.run(returns_a_value)
    trace.native.save_request_in_db()
    records = raw_items(dict(raw_entries(storage.document))["frames_of_interest"])

    assert len(records) == 2
    for record in records:
        entries = dict(raw_entries(record))
        assert (entries["arg"], entries["locals"]) == (value, value)


@pytest.mark.parametrize("value", [case[1] for case in VALID_MAPS], ids=[case[0] for case in VALID_MAPS])
def test_valid_host_bytes_are_stored_byte_for_byte_as_hook_records(tracer, storage, monkeypatch, value):
    monkeypatch.setattr(tavi.serialize, "dump_msgpack", lambda _: value)
    trace = tracer(processors=processors_with(lambda *args: {"type": "request"}))
    trace.run(hook_trigger())
    trace.native.save_request_in_db()

    assert raw_items(dict(raw_entries(storage.document))["frames_of_interest"]) == [value, value]


# --- the profiler handed out by sys.getprofile() ------------------------------------

def untraced():
    return "untraced"


def traced():
    return "traced"


def puts_the_profiler_back():
    earlier = sys.getprofile()
    sys.setprofile(None)
    untraced()
    sys.setprofile(earlier)
    return traced()


def test_a_program_can_put_back_the_profile_function_it_took(tracer, engine):
    trace = tracer(include=[HERE])
    assert trace.run(puts_the_profiler_back) == "traced"
    records = trace.saved_records()

    # On sys.monitoring, the program's profile function is its own business.
    beside = [("call", "untraced"), ("return", "untraced")] if engine == "monitoring" else []
    assert events(records) == [
        ("call", "puts_the_profiler_back"), *beside, ("call", "traced"), ("return", "traced"),
        ("return", "puts_the_profiler_back")]
    call_of_traced = records[-3]
    assert call_of_traced["user_code_call_site"]["call_frame_id"] == records[0]["frame_id"]


def test_the_profiler_called_as_a_profile_function_puts_the_native_one_back(tracer):
    trace = tracer(include=[HERE])
    trace.run(len, "")  # registers
    profiler = trace.native
    try:
        sys.setprofile(profiler)
        traced()
        installed = sys.getprofile()
    finally:
        sys.setprofile(None)
    assert installed is profiler
    assert profiler(sys._getframe(), "c_call", len) is None
    sys.setprofile(None)
    assert events(trace.saved_records()) == [("call", "traced"), ("return", "traced")]


TOOLS_TAKEN = """\
import sys
import tavi
from tavi.reader import list_traces, load_trace_documents

monitoring = sys.monitoring
unwound = []
for tool in (3, 4):
    monitoring.use_tool_id(tool, "the program's")
monitoring.register_callback(4, monitoring.events.PY_UNWIND, lambda code, offset, exc: unwound.append(code.co_name))
monitoring.set_events(4, monitoring.events.PY_UNWIND)


def fails():
    raise ValueError("no")


def program():
    try:
        fails()
    except ValueError:
        return "handled"


db = sys.argv[1]
with tavi.Profiler(db, include_frames=[__file__]):
    assert program() == "handled"
monitoring.set_events(4, 0)
(listed,) = list_traces(db)
(document,) = load_trace_documents(db, listed.trace_id)
print(sorted({record["type"] for record in document["frames_of_interest"]}), "fails" in unwound,
      monitoring.get_tool(3), monitoring.get_tool(4))
try:
    tavi.Profiler(db, engine="monitoring").start()
except RuntimeError as error:
    print(error)
"""


def test_with_both_free_tool_ids_taken_frames_that_raised_get_no_record_of_their_own(tmp_path):
    script = tmp_path / "tools_taken.py"
    script.write_text(TOOLS_TAKEN)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "traces.sqlite3")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    # Recorded on the profile function, which "auto" falls back to; asked
    # for by name, sys.monitoring refuses to start.
    assert done.stdout.split("\n")[:2] == [
        "['frame'] True the program's the program's", "no sys.monitoring tool id is free for tavi (it tries 4, then 3)"]

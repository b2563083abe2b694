"""The native dump_msgpack and dump_json of tavi.serialize against its Python
walk, which defines the format: byte for byte, on generated values and at
every limit."""

import collections
import contextlib
import enum
import json
import math
import re
import subprocess
import sys
import threading
import types

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from recording_support import raw_entries, raw_items, storage, tracer  # noqa: F401  (fixtures)
from tavi import serialize

PYTHON_DUMPS = {
    "msgpack": (serialize.dump_msgpack, serialize._dump_msgpack_in_python),
    "json": (serialize.dump_json, serialize._dump_json_in_python),
}


@pytest.fixture(params=list(PYTHON_DUMPS), ids=list(PYTHON_DUMPS))
def dumps(request):
    """(native, python) for one format."""
    return PYTHON_DUMPS[request.param]


def assert_same_both_ways(value):
    for native, python in PYTHON_DUMPS.values():
        assert native(value) == python(value), native.__name__


@contextlib.contextmanager
def configured(**limits):
    previous = serialize.configure(**limits)
    try:
        yield
    finally:
        serialize.configure(**previous)


class Label(str):
    pass


class Count(int):
    pass


class Ratio(float):
    pass


class Blob(bytes):
    pass


class Tags(list):
    pass


class Fields(dict):
    pass


class Plain:
    def __init__(self, **fields):
        self.__dict__.update(fields)


Point = collections.namedtuple("Point", "x y")


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)


class Color(enum.Enum):
    RED = 1
    PAIR = (1, "a")


class Owner:
    def method(self):
        pass

    @classmethod
    def factory(cls):
        pass


class LoudDict(dict):
    """Any method of the program's that runs says so."""

    def __getattribute__(self, name):
        raise AssertionError(f"the program's {name} was read")

    for name in ("__iter__", "__len__", "__getitem__", "keys", "items", "__contains__", "__eq__", "__hash__"):
        locals()[name] = lambda self, *args, name=name: (_ for _ in ()).throw(AssertionError(name))


def with_dict(fields):
    """A Plain whose __dict__ is a dict subclass of the program's."""
    value = Plain()
    value.__dict__ = LoudDict(fields)
    return value


def raised_with(*args):
    error = ValueError(*args)
    error.note = args[:1]
    return error

# Types with forms declared for them: the first holds its plain value, the
# second's form raises, so that it is shown by its fields.
to_plain_calls = collections.Counter()


class Shaped:
    def __init__(self, plain):
        self.plain = plain


class Refused:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Interrupting:
    pass


def shaped_plain(value):
    to_plain_calls[Shaped] += 1
    return value.plain


def refuse(value):
    to_plain_calls[Refused] += 1
    raise ValueError("no plain form")


def interrupt(value):
    raise KeyboardInterrupt


@pytest.fixture(autouse=True, scope="module")
def declared_forms():
    saved = serialize._declared_forms
    serialize.declare_form(Shaped, shaped_plain)
    serialize.declare_form(Refused, refuse)
    serialize.declare_form(Interrupting, interrupt)
    yield
    serialize._declared_forms = saved
    serialize.forget_forms()

INT_EDGES = [
    0, 1, -1, 127, 128, -32, -33, 255, 256, 2**15, 2**16, 2**31, 2**32,
    2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, -(2**64), 2**100, -(2**100),
]
FLOAT_EDGES = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1e16, 1e-7, 5e-324, 2.0**63]
# What needs escaping or more than one UTF-8 byte, and lone surrogates.
AWKWARD_CHARACTERS = ['"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f", "é", "€", "\u2028", "😀",
                      "\ud800", "\udbff", "\udc00", "\udfff"]

characters = st.one_of(st.characters(), st.sampled_from(AWKWARD_CHARACTERS))
texts = st.lists(characters, max_size=24).map("".join)
ints = st.one_of(st.integers(), st.sampled_from(INT_EDGES))
floats = st.one_of(st.floats(), st.sampled_from(FLOAT_EDGES))
binaries = st.binary(max_size=24)

scalars = st.one_of(
    st.none(), st.booleans(), ints, floats, texts, binaries,
    binaries.map(bytearray),
    texts.map(Label), ints.map(Count), floats.map(Ratio), binaries.map(Blob),
)
hashables = st.one_of(st.none(), st.booleans(), ints, floats, texts, binaries, texts.map(Label),
                      ints.map(Count), st.tuples(ints, texts))
keys = st.one_of(texts, texts, hashables)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=8),
        st.lists(children, max_size=8).map(tuple),
        st.lists(children, max_size=8).map(Tags),
        st.frozensets(hashables, max_size=6),
        st.sets(hashables, max_size=6),
        st.dictionaries(texts, children, max_size=8),
        st.dictionaries(keys, children, max_size=8),
        st.dictionaries(texts, children, max_size=4).map(Fields),
        st.dictionaries(st.sampled_from(["a", "b", "__class__"]), children, max_size=3)
        .map(lambda fields: Plain(**fields)),
        st.tuples(children, children).map(lambda pair: Point(*pair)),
        children.map(Shaped),
        st.dictionaries(st.sampled_from(["a", "b"]), children, max_size=2).map(lambda fields: Refused(**fields)),
        st.dictionaries(st.sampled_from(["a", "b"]), children, max_size=2).map(lambda fields: Slotted(**fields)),
        st.dictionaries(texts, children, max_size=3).map(with_dict),
        st.lists(children, max_size=3).map(lambda args: raised_with(*args)),
        st.lists(hashables, max_size=3).map(lambda args: KeyError(*args)),
        st.lists(children, max_size=4).map(collections.deque),
        st.sampled_from([Color.RED, Color.PAIR, Owner, Owner().method, Owner.factory, raised_with, Point, len]),
    )


values = st.recursive(scalars, containers, max_leaves=40)
object_keys = st.sampled_from([Color.RED, Owner, Point(1, "a"), ValueError("k"), Label("k"), Count(3), 1.5,
                               (1, Plain()), frozenset({"a"})])

# Limits small enough that generated values meet each of them.
small_limits = st.fixed_dictionaries({
    "max_str": st.integers(1, 12),
    "max_bytes": st.integers(1, 12),
    "max_repr": st.integers(1, 40),
    "max_items": st.integers(1, 6),
    "max_total_items": st.integers(1, 24),
    "max_depth": st.integers(1, 5),
    "max_value_bytes": st.integers(1, 300),
})

CORPUS = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@CORPUS
@given(value=values)
def test_generated_values_at_the_default_limits(value):
    assert_same_both_ways(value)


@CORPUS
@given(value=values, chosen=small_limits)
def test_generated_values_at_small_limits(value, chosen):
    with configured(**chosen):
        assert_same_both_ways(value)


@CORPUS
@given(value=st.dictionaries(object_keys, values, max_size=4), chosen=small_limits)
def test_generated_keys_of_other_types(value, chosen):
    assert_same_both_ways(value)
    with configured(**chosen):
        assert_same_both_ways(value)


def long_values(size):
    """Texts and bytes of about ``size`` characters or bytes, in each form that
    is cut differently."""
    return [
        "a" * size, "é" * size, "😀" * size, "a" * (size - 1) + "\ud800",
        "\ud800" * size, "a\"\\" * (size // 3 + 1), b"x" * size, b"\x00'" * (size // 2 + 1),
        bytearray(b"y" * size), Label("b" * size),
    ]


def around(limit):
    return [limit - 2, limit - 1, limit, limit + 1, limit + 2, limit + 30]


@pytest.mark.parametrize("size", [*around(serialize.MAX_STR), *around(serialize.MAX_VALUE_BYTES)])
def test_texts_and_bytes_around_their_limits(size):
    for value in long_values(size):
        assert_same_both_ways(value)
        assert_same_both_ways([value])
        assert_same_both_ways({"key": value, "after": "x"})
        assert_same_both_ways(["a" * 8000, value])


@pytest.mark.parametrize("limit", ["max_items", "max_total_items", "max_value_bytes"])
def test_containers_around_the_item_and_byte_limits(limit):
    for bound in [3, 5, 40]:
        with configured(**{limit: bound}):
            for size in filter(lambda size: size >= 0, around(bound)):
                assert_same_both_ways(list(range(size)))
                assert_same_both_ways(set(range(size)))
                assert_same_both_ways({f"k{i}": i for i in range(size)})
                assert_same_both_ways({i: "v" * i for i in range(size)})
                assert_same_both_ways([[i, str(i)] for i in range(size)])
                assert_same_both_ways({"...": 1, **{str(i): i for i in range(size)}})


@pytest.mark.parametrize("max_value_bytes", [40, 60, 90, 120, 160])
def test_what_a_dict_takes_of_the_byte_budget_is_gone_for_what_follows(max_value_bytes):
    with configured(max_value_bytes=max_value_bytes):
        for size in range(5):
            entries = {f"k{i}": "v" * 12 for i in range(size)}
            assert_same_both_ways([entries, "tail" * 20])
            assert_same_both_ways({"first": entries, "then": "x" * 30, "last": 7})
            assert_same_both_ways([{"n": i, "text": "t" * 9 * i} for i in range(size)])
        for length in around(serialize.SHORT_KEY):
            assert_same_both_ways([{"k" * length: "v" * 12}, "tail" * 20])


def nested(depth, make):
    value = 0
    for _ in range(depth):
        value = make(value)
    return value


@pytest.mark.parametrize("make", [lambda inner: [inner], lambda inner: {"k": inner},
                                  lambda inner: (inner, "x"), lambda inner: Plain(inner=inner), Shaped],
                         ids=["list", "dict", "tuple", "object", "declared"])
def test_nesting_around_the_depth_limit(make):
    for max_depth in [1, 2, serialize.MAX_DEPTH, 40]:
        with configured(max_depth=max_depth):
            for depth in filter(lambda depth: depth >= 0, around(max_depth)):
                assert_same_both_ways(nested(depth, make))


def recursive_values():
    in_list = []
    in_list.append(in_list)
    in_dict = {}
    in_dict["self"] = in_dict
    through_object = Plain()
    through_object.items = [through_object, {"back": through_object}]
    shared = ["shared"]
    return [in_list, in_dict, [in_list, in_list], through_object, [through_object],
            {"a": shared, "b": shared}, (shared, [shared])]


@pytest.mark.parametrize("value", recursive_values())
def test_recursion_and_shared_values(value):
    assert_same_both_ways(value)


def declared_values():
    itself = Shaped(None)
    itself.plain = itself
    around = Shaped([])
    around.plain.append({"back": around})
    shared = Shaped("shared")
    return [Shaped(1), Shaped({"k": Shaped([1, "two", b"3"])}), itself, around, [shared, shared, {"s": shared}],
            Refused(a=1, b=[Shaped(2)]), Shaped(Refused(inner=Shaped(3))), Shaped(2**64), Shaped(math.nan),
            {"first": Refused(), "then": Shaped([Plain(x=Shaped("y"))])}]


@pytest.mark.parametrize("value", declared_values())
def test_declared_forms(value):
    serialize._dump_json_in_python(value)  # the forms are made and cached on first sight
    assert_same_both_ways(value)
    with configured(max_depth=2, max_items=1):
        assert_same_both_ways(value)


@pytest.mark.parametrize("value", declared_values())
def test_declared_forms_are_asked_as_often_as_the_python_walk_asks(dumps, value):
    native, python = dumps
    python(value)
    calls = []
    for dump in (native, python):
        to_plain_calls.clear()
        dump(value)
        calls.append(dict(to_plain_calls))
    assert calls[0] == calls[1]


def test_an_interrupt_in_a_declared_form_is_raised(dumps):
    for dump in reversed(dumps):  # the Python walk first, which makes the form
        with pytest.raises(KeyboardInterrupt):
            dump([1, {"k": Interrupting()}])


@pytest.mark.parametrize(
    "value",
    [
        {1: "int", "1": "str"},  # two keys, one text: the later value in the first place
        {True: 1, "True": 2, None: 3, "None": 4},
        {"a" * 20: 1, "a" * 20 + "b": 2},
        {("a", 1): 0, "('a', 1)": 1},
        {Label("x"): 1, "x": 2},
        {"\ud800": 1, "\udfff": 2, "\ufffd": 3},
        {2**64: 1, "18446744073709551616": 2},
        {1.5: 1, "1.5": 2, math.nan: 3},
        {"...": "mine", **{str(i): i for i in range(150)}},
    ],
)
def test_keys_that_come_out_the_same(value):
    assert_same_both_ways(value)


def test_ints_too_long_to_print():
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        huge = 10**700
        for value in [huge, -huge, [huge, 2**64], {huge: huge}, {"k": [1, huge]}, Count(huge)]:
            assert_same_both_ways(value)
    finally:
        sys.set_int_max_str_digits(previous)


def test_native_serializers_are_the_module_functions():
    # The profiler goes by these being native: a Python rewrite would
    # silently cost every event a Python call.
    for native, python in PYTHON_DUMPS.values():
        assert type(native).__name__ == "builtin_function_or_method"
        assert native.__self__ is serialize
        assert python.__module__ == "tavi.serialize"


def test_limits_set_on_the_module_are_read_at_the_next_call(dumps, monkeypatch):
    native, python = dumps
    value = ["abcdefgh", list(range(30))]
    before = native(value)
    monkeypatch.setattr(serialize, "MAX_STR", 3)
    monkeypatch.setattr(serialize, "MAX_ITEMS", 4)
    assert native(value) == python(value) != before
    monkeypatch.undo()
    assert native(value) == before


def test_limits_the_native_walk_cannot_take_are_left_to_python(dumps, monkeypatch):
    native, python = dumps
    value = nested(150, lambda inner: [inner])
    with configured(max_depth=200):
        assert native(value) == python(value)
    monkeypatch.setattr(serialize, "MAX_ITEMS", 2.5)  # not an int: the Python walk takes it as it is
    assert native([1, 2, 3]) == python([1, 2, 3])


# --- through the profiler -------------------------------------------------------------
#
# The profiler writes what the native serializer makes of a value straight
# into the record; a host's own serializer, or its own limits, take over at
# the next event.

HERE = __file__
FORMATS = [pytest.param(True, id="msgpack"), pytest.param(False, id="json")]
PROFILED_VALUES = [
    None, True, 2**64, -(2**63) - 1, -0.0, math.nan, math.inf, Count(7), Ratio(0.5), Label("tag"),
    "\ud800x", "é" * 20_000, b"\x00\xff", bytearray(b"ab"), Blob(b"z" * 20_000),
    {1: "int", "1": "str"}, {"k": [1, {"n": None}]}, nested(20, lambda inner: [inner]), Plain(a=[1]),
    *recursive_values(),
]


def echo(value):
    return value


def echo_each(values):
    for value in values:
        echo(value)


def record_values(document):
    """(co_name, arg, locals) of each frame record, the values as their bytes or text."""
    if isinstance(document, bytes):
        records = raw_items(dict(raw_entries(document))["frames_of_interest"])
        entries = [dict(raw_entries(record)) for record in records]
        return [(msgpack.unpackb(entry["co_name"]), entry["arg"], entry["locals"]) for entry in entries]
    # No value here has a key "locals" or "thread": the next record key ends each one.
    return re.findall(r'"co_name":"(\w+)".*?"arg":(.*?),"locals":(.*?),"thread":', document)


def recorded(tracer, storage, use_msgpack, workload, *args):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(workload, *args)
    trace.native.save_request_in_db()
    return record_values(storage.document)


def serializer_name(use_msgpack):
    return "dump_msgpack" if use_msgpack else "dump_json"


@pytest.mark.parametrize("use_msgpack", FORMATS)
def test_records_are_the_same_as_with_the_python_serializer(tracer, storage, monkeypatch, use_msgpack):
    # A host's own serializer gets each value whole: so do the native ones
    # when a record has room for two values of MAX_VALUE_BYTES.
    monkeypatch.setattr(serialize, "MAX_RECORD_BYTES", 4 * serialize.MAX_VALUE_BYTES)
    native = recorded(tracer, storage, use_msgpack, echo_each, PROFILED_VALUES)
    name = serializer_name(use_msgpack)
    monkeypatch.setattr(serialize, name, getattr(serialize, f"_{name}_in_python"))
    python = recorded(tracer, storage, use_msgpack, echo_each, PROFILED_VALUES)

    assert len(native) == 2 + 2 * len(PROFILED_VALUES)
    assert native == python


def record_within_budget(use_msgpack, co_name, value, local_variables):
    """(co_name, arg, locals) as the Python walk makes them within the
    record's budget: the value within half of it, the locals what it left."""
    dump = serialize._dump_msgpack_in_python if use_msgpack else serialize._dump_json_in_python
    arg = dump(value, serialize.MAX_RECORD_BYTES // 2)
    taken = len(arg) if use_msgpack else len(arg.encode())
    return co_name, arg, dump(local_variables, serialize.MAX_RECORD_BYTES - taken)


@pytest.mark.parametrize("use_msgpack", FORMATS)
@pytest.mark.parametrize("record_bytes", [64, 700, 5_000])
def test_a_records_value_and_locals_share_its_budget(tracer, storage, use_msgpack, record_bytes):
    values = ["x" * 3_000, list(range(400)), {"a": "é" * 900, "b": [Plain(a=[1] * 200)]}, 7]
    with configured(max_record_bytes=record_bytes, max_value_bytes=2_000):
        native = recorded(tracer, storage, use_msgpack, echo_each, values)
        expected = [record_within_budget(use_msgpack, "echo_each", None, {"values": values})]
        for value in values:
            expected.append(record_within_budget(use_msgpack, "echo", None, {"value": value}))
            expected.append(record_within_budget(use_msgpack, "echo", value, {"value": value}))
        expected.append(record_within_budget(use_msgpack, "echo_each", None, {"values": values, "value": 7}))

    if not use_msgpack:  # the record's JSON is the same values, written compactly
        native = [(name, json.loads(arg), json.loads(local_variables)) for name, arg, local_variables in native]
        expected = [(name, json.loads(arg), json.loads(local_variables)) for name, arg, local_variables in expected]
    assert native == expected


LONG_TEXT = "abcdefghij" * 6


def with_change(apply, undo):
    echo(LONG_TEXT)
    undone = apply()
    echo(LONG_TEXT)
    undo(undone)
    echo(LONG_TEXT)


def assign(name, value):
    """(apply, undo) of setting tavi.serialize.<name> to ``value``."""
    previous = getattr(serialize, name)
    return (lambda: setattr(serialize, name, value), lambda _: setattr(serialize, name, previous))


def own_serializer(name):
    return lambda value: b"\xa3own" if name == "dump_msgpack" else '"own"'


def module_replaced(name):
    """(apply, undo) of putting another module in sys.modules["tavi.serialize"]."""
    def apply():
        module = types.ModuleType("tavi.serialize")
        setattr(module, name, own_serializer(name))
        return sys.modules.pop("tavi.serialize"), sys.modules.setdefault("tavi.serialize", module)
    return apply, lambda undone: sys.modules.__setitem__("tavi.serialize", undone[0])


def class_changed(name):
    """(apply, undo) of giving tavi.serialize a module class with a property by the name."""
    patched = type("PatchedModule", (types.ModuleType,), {name: property(lambda module: own_serializer(name))})
    return (lambda: setattr(serialize, "__class__", patched),
            lambda _: setattr(serialize, "__class__", types.ModuleType))


# What the program does midway, by the name of the serializer in use: (apply, undo).
CHANGES = {
    "configure": lambda name: (lambda: serialize.configure(max_str=4),
                               lambda previous: serialize.configure(**previous)),
    "limit-assigned": lambda name: assign("MAX_STR", 4),
    "own-serializer": lambda name: assign(name, own_serializer(name)),
    "module-replaced": module_replaced,
    "class-changed": class_changed,
}


def serializer_in_use(name):
    return getattr(sys.modules["tavi.serialize"], name)


def echo_records(dump, value):
    """The (arg, locals) of the call and the return of echo(value)."""
    return [(dump(None), dump({"value": value})), (dump(value), dump({"value": value}))]


@pytest.mark.parametrize("use_msgpack", FORMATS)
@pytest.mark.parametrize("change", list(CHANGES))
def test_a_change_of_the_host_is_seen_at_the_next_event(tracer, storage, use_msgpack, change):
    name = serializer_name(use_msgpack)
    values = recorded(tracer, storage, use_msgpack, with_change, *CHANGES[change](name))
    echoed = [(arg, local) for co_name, arg, local in values if co_name == "echo"]

    assert echoed[:2] == echoed[4:] == echo_records(serializer_in_use(name), LONG_TEXT)
    apply, undo = CHANGES[change](name)
    undone = apply()
    try:
        changed = echo_records(serializer_in_use(name), LONG_TEXT)
    finally:
        undo(undone)
    assert echoed[2:4] == changed != echoed[:2]


@pytest.mark.parametrize("use_msgpack", FORMATS)
def test_a_serializer_from_the_modules_getattr_is_asked_for_at_every_value(tracer, storage, monkeypatch,
                                                                          use_msgpack):
    name = serializer_name(use_msgpack)
    asked = []

    def module_getattr(attribute):
        if attribute != name:
            raise AttributeError(attribute)
        asked.append(attribute)
        return own_serializer(name)

    monkeypatch.delattr(serialize, name)
    monkeypatch.setattr(serialize, "__getattr__", module_getattr, raising=False)
    values = recorded(tracer, storage, use_msgpack, echo_each, [1, 2])

    # The arg and the locals of echo_each's and each echo's call and return.
    assert len(asked) == 2 * len(values) == 12


# --- objects: read by the native walk alone -------------------------------------------

class Meta(type):
    """Raises on every attribute asked of its classes."""

    def __getattribute__(cls, name):
        raise AssertionError(f"the metaclass was asked for {name}")


class Guarded(metaclass=Meta):
    __slots__ = ("set", "unset")

    def __init__(self):
        self.set = [1]


class GuardedError(ValueError, metaclass=Meta):
    pass


class OwnDict:
    """Its __dict__ is a property of the program's, which is never read."""

    @property
    def __dict__(self):
        raise AssertionError("the program's __dict__ was read")


def self_referencing():
    loop = Plain()
    loop.items = [loop, {"back": loop}]
    error = ValueError()
    error.args = (error, [error])
    pair = Point(None, None)
    pair = Point(pair, [pair])
    return [loop, error, pair, Shaped([Plain(up=None)])]


def unset_slots():
    empty = Slotted()
    half = Slotted(b=[empty])
    return [empty, half, Guarded()]


BAD_INPUT = {
    "dict not a dict": lambda: [with_dict({"a": 1}), with_dict({})],
    "unset slots": unset_slots,
    "metaclass raising": lambda: [Guarded(), Guarded, GuardedError("x"), GuardedError([1]), {Guarded(): 1},
                                  Guarded().__init__],
    "own __dict__": lambda: [OwnDict(), {OwnDict(): OwnDict()}],
    "recursion": self_referencing,
}


@pytest.mark.parametrize("make", list(BAD_INPUT.values()), ids=list(BAD_INPUT))
def test_bad_input_runs_no_code_of_the_program(make):
    value = make()
    assert_same_both_ways(value)
    with configured(max_depth=3, max_items=2, max_value_bytes=60):
        assert_same_both_ways(value)


def python_calls_while(dump, value):
    """The Python functions called while ``dump(value)`` runs."""
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_qualname)

    sys.setprofile(profile)
    try:
        dump(value)
    finally:
        sys.setprofile(None)
    return calls


# Objects the native walk reads through their type's C functions alone.
NATIVE_OBJECTS = [
    Plain(a=1, b=[Plain(c="d")]), Slotted(a=1), Point(1, 2), ValueError("x", [1]), KeyError("k"), Color.PAIR,
    Owner, Owner().method, Owner.factory, echo, len, Label("x"), Tags([1]), Fields(a=1), collections.deque([1]),
    {Color.RED: 1, Owner: 2, (1, "a"): 3, Point(1, 2): 4}, *unset_slots(), with_dict({"a": 1}),
]


@pytest.mark.parametrize("value", NATIVE_OBJECTS, ids=lambda value: type.__dict__["__name__"].__get__(type(value)))
def test_objects_are_walked_without_python_code(dumps, value):
    native, python = dumps
    native(value)  # the forms are asked for once
    assert python_calls_while(native, value) == []
    assert native(value) == python(value)


def test_a_type_is_asked_for_once_until_the_forms_are_forgotten(dumps, monkeypatch):
    native, _ = dumps
    asked = collections.Counter()
    native_form = serialize._native_form

    def counted(kind):
        asked[kind] += 1
        return native_form(kind)

    monkeypatch.setattr(serialize, "_native_form", counted)
    serialize.forget_forms()
    value = [Plain(a=Plain()), Plain(), {"k": Plain()}]
    native(value)
    native(value)
    assert asked == {Plain: 1}
    serialize.forget_forms()
    native(value)
    assert asked == {Plain: 2}


def test_an_object_changed_by_another_thread_is_read_whole():
    shared = Plain(**{f"f{i}": [i] for i in range(50)})
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for n in range(10):
                setattr(shared, f"n{n}", Plain(n=n))
            for n in range(10):
                delattr(shared, f"n{n}")

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=churn)
    thread.start()
    try:
        results = [msgpack.unpackb(serialize.dump_msgpack({"shared": shared})) for _ in range(200)]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert all(result["shared"]["__class__"] == f"{__name__}.Plain" for result in results)
    assert all(result["shared"]["f49"] == [49] for result in results)


def test_the_module_works_alone_without_the_native_walk():
    # As pickle.py does without _pickle: the Python walk, the same bytes.
    program = (
        "import sys; sys.modules['tavi._tavi'] = None\n"
        "from tavi import serialize\n"
        "assert serialize.dump_msgpack is serialize._dump_msgpack_in_python\n"
        "class Plain:\n"
        "    pass\n"
        "value = Plain(); value.items = [1, 'a', {'k': value}]\n"
        "sys.stdout.write(serialize.dump_json(value))\n"
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    assert done.stdout == '{"__class__":"__main__.Plain","items":[1,"a",{"k":"<recursion>"}]}'


# --- declared forms with a recipe: built natively, as to_plain builds them -------------

class Settings:
    def __init__(self, fields):
        self.fields = fields


class Holder:
    tag = "class tag"
    settings = Settings(("a", "b"))

    def __init__(self, **fields):
        self.__dict__.update(fields)


class Kept:
    pass


LABELS = {id(Kept): (Kept, "kept label")}
MISSING = object()


def _dict_of(value):
    return object.__getattribute__(value, "__dict__")


def holder_plain(value):
    """What HOLDER_RECIPE builds, in Python."""
    to_plain_calls[Holder] += 1
    state = _dict_of(value)
    if _dict_of(vars(Holder)["settings"])["fields"] is not EXPECTED_FIELDS:
        raise ValueError("the recipe was made for other fields")
    plain = {"__class__": "holder", "name": state.get("name", "?")}
    if "size" in state:
        plain["size"] = state["size"]
    meta = state.get("meta", MISSING)
    plain["deep"] = MISSING if meta is MISSING else _step_in(meta, "key")
    plain["open"] = state.get("rows") is not None
    if state.get("rows") is not None:
        plain["rows"] = state["rows"]
    inner = state.get("inner", MISSING)
    if inner is not MISSING:
        cached = _dict_of(inner).get("cached", MISSING)
        if cached is not MISSING:
            plain.update(cached)
    store = _dict_of(state["headers"]).get("store", {}) if "headers" in state else {}
    plain["headers"] = {name: item for name, item in store.values()}
    if type(state.get("chunks")) is list:
        kept, size = [], 0
        for chunk in state["chunks"]:
            if type(chunk) is not bytes or size >= 5:
                break
            kept.append(chunk[:5 - size])
            size += len(kept[-1])
        plain["body"] = b"".join(kept)
    plain["tag"] = state.get("tag", Holder.tag)
    plain["kind"] = LABELS[id(state["kind"])][1]
    return plain


def _step_in(value, key):
    if type(value) is not dict:
        raise TypeError("not a dict")
    return value.get(key, MISSING)


EXPECTED_FIELDS = Holder.settings.fields
HOLDER_RECIPE = (
    (serialize.RECIPE_CHECK_CLASS, "settings", "fields", EXPECTED_FIELDS),
    (serialize.RECIPE_CONSTANT, "__class__", "holder"),
    (serialize.RECIPE_GET, "name", ("name",), "?"),
    (serialize.RECIPE_IF_SET, "size", ("size",)),
    (serialize.RECIPE_GET, "deep", ("meta", "key"), MISSING),
    (serialize.RECIPE_IS_NOT, "open", ("rows",), None),
    (serialize.RECIPE_UNLESS, "rows", ("rows",), None),
    (serialize.RECIPE_UPDATE, ("inner", ("cached",))),
    (serialize.RECIPE_PAIRS, "headers", ("headers", ("store",))),
    (serialize.RECIPE_LEADING_BYTES, "body", ("chunks",), 5),
    (serialize.RECIPE_GET_OR_CLASS, "tag", "tag"),
    (serialize.RECIPE_LOOKUP, "kind", ("kind",), LABELS),
)

# Values the recipe builds, and values it leaves to to_plain.
BUILT = [
    Holder(kind=Kept), Holder(name="n", size=3, meta={"key": [1]}, rows=[Holder(kind=Kept)], kind=Kept, tag="own"),
    Holder(kind=Kept, meta={}, inner=Plain(cached={"name": "over", "x": 1}), chunks=[b"abc", b"def", "g"],
           headers=Plain(store={"a": ("A", "1"), "b": ("B", ["2"])})),
    Holder(kind=Kept, inner=Plain(), headers=Plain(), chunks="not a list", rows=None),
]
LEFT = [
    Holder(), Holder(kind=Holder), Holder(kind=Kept, meta=None), Holder(kind=Kept, meta=[1]),
    Holder(kind=Kept, inner=Plain(cached=[1])), Holder(kind=Kept, inner=None),
    Holder(kind=Kept, headers=Plain(store={"a": ["A", "1"]})), Holder(kind=Kept, headers=Plain(store=[1])),
    Holder(kind=Kept, headers=Plain(store={"a": (1, "1")})), Holder(kind=Kept, headers=7),
]


@pytest.fixture
def recipe(request):
    serialize.declare_form(Holder, holder_plain, lambda kind: request.param)
    yield
    serialize._declared_forms = {key: entry for key, entry in serialize._declared_forms.items()
                                 if entry[0] is not Holder}
    serialize.forget_forms()


@pytest.mark.parametrize("recipe", [HOLDER_RECIPE], indirect=True)
@pytest.mark.parametrize("value, to_plain_calls_natively", [*((value, 0) for value in BUILT),
                                                          *((value, 1) for value in LEFT)])
def test_a_recipe_builds_what_to_plain_does(dumps, recipe, value, to_plain_calls_natively):
    assert_native_writes_what_python_does(dumps, value, to_plain_calls_natively)


def assert_native_writes_what_python_does(dumps, value, to_plain_calls_natively):
    """The native walk writes the Python walk's bytes, calling the form's
    to_plain that many times."""
    native, python = dumps
    python(value)
    to_plain_calls.clear()
    written = native(value)
    assert to_plain_calls[Holder] == to_plain_calls_natively
    assert written == python(value)


@pytest.mark.parametrize("recipe", [((99, "x"),), ((serialize.RECIPE_GET, "x"),), "not a tuple",
                                    ((serialize.RECIPE_LOOKUP, "k", ("kind",), "not a dict"),)], indirect=True)
def test_a_recipe_not_understood_leaves_the_value_to_to_plain(dumps, recipe):
    assert_native_writes_what_python_does(dumps, Holder(kind=Kept), 1)


@pytest.mark.parametrize("recipe", [HOLDER_RECIPE], indirect=True)
def test_a_recipe_made_for_other_fields_leaves_the_value_to_to_plain(dumps, recipe, monkeypatch):
    monkeypatch.setattr(Holder.settings, "fields", ("a", "b", "c"))
    monkeypatch.setattr(sys.modules[__name__], "EXPECTED_FIELDS", Holder.settings.fields)
    assert_native_writes_what_python_does(dumps, Holder(kind=Kept), 1)


# --- values cut: counted by either walk ----------------------------------------------

def holding_itself():
    value = []
    value.append(value)
    return value


CUT_OR_NOT = [
    ("x" * 100, True), (b"x" * 100, True), (list(range(10)), True), ([[[1]]], True), ({"k": "é" * 100}, True),
    ("x" * 5, False), ([1, 2], False), ({"a": [1]}, False), (Plain(a=1), False), (holding_itself(), False),
]


@pytest.mark.parametrize("value, cut", CUT_OR_NOT)
def test_values_cut_are_counted(dumps, value, cut):
    serialize.take_values_cut()
    with configured(max_str=10, max_bytes=10, max_items=5, max_depth=2, max_value_bytes=200):
        for dump in dumps:
            dump(value)
    assert serialize.take_values_cut() == 2 * cut
    assert serialize.take_values_cut() == 0

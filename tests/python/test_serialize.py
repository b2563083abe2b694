import collections
import dataclasses
import datetime
import decimal
import enum
import fractions
import ipaddress
import json
import math
import pathlib
import re
import sys
import threading
import types
import uuid
import weakref
import zoneinfo
from collections import namedtuple

import attrs
import msgpack
import pytest

from tavi import serialize
from tavi.serialize import (
    CUT_BYTES,
    ITEM_BYTES,
    MAX_BYTES,
    MAX_DEPTH,
    MAX_ITEMS,
    MAX_REPR,
    MAX_STR,
    MAX_TOTAL_ITEMS,
    MAX_VALUE_BYTES,
    MORE_ITEMS_KEY,
    RECURSION,
    TOO_DEEP,
    configure,
    declare_form,
    declare_safe_repr,
    forget_declarations,
)

# What a value may take beyond MAX_VALUE_BYTES: the cut markers of the open
# containers and the ending of one cut text.
CUT_ALLOWANCE = CUT_BYTES * (MAX_DEPTH + 2)


# Every test here runs on both walks, as CPython's pickle tests run on _pickle
# and on pickle.py: the native one, and the Python one, which defines the
# format.
WALKS = {
    "native": (serialize.dump_msgpack, serialize.dump_json),
    "python": (serialize._dump_msgpack_in_python, serialize._dump_json_in_python),
}


@pytest.fixture(autouse=True, params=list(WALKS))
def walk(request, monkeypatch):
    dump_msgpack, dump_json = WALKS[request.param]
    monkeypatch.setattr(serialize, "dump_msgpack", dump_msgpack)
    monkeypatch.setattr(serialize, "dump_json", dump_json)
    return request.param


def load_msgpack(value):
    data = serialize.dump_msgpack(value)
    assert type(data) is bytes
    # unpackb refuses trailing data and invalid UTF-8: exactly one clean value.
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def reject_constant(name):
    raise AssertionError(f"{name} is not valid JSON")


def load_json(value):
    text = serialize.dump_json(value)
    assert type(text) is str
    text.encode("utf-8")  # no surrogates left
    return json.loads(text, parse_constant=reject_constant)


@pytest.fixture(params=[load_msgpack, load_json], ids=["msgpack", "json"])
def dump_and_load(request):
    """Serialise in one format and decode again: both must read the same."""
    return request.param


def encoded_sizes(value):
    return len(serialize.dump_msgpack(value)), len(serialize.dump_json(value).encode())


@pytest.fixture
def int_digit_limit():
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(4300)
    yield 4300
    sys.set_int_max_str_digits(previous)


@pytest.fixture
def limits():
    """configure(), undone after the test."""
    previous = configure()
    yield configure
    configure(**previous)


@pytest.fixture
def declarations():
    """No declarations, before and after the test (the Django forms are declared again on demand)."""
    from tavi.filters import django_values

    forget_declarations()
    django_values._declared = False
    yield
    forget_declarations()
    django_values._declared = False


def name_of(kind):
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def obj(kind, **fields):
    """The object form of an instance of ``kind``."""
    return {"__class__": name_of(kind), **fields}


# --- values both formats hold the same way ----------------------------------------

class Label(str):
    pass


class Count(int):
    pass


class Ratio(float):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (0, 0),
        (-(2**63), -(2**63)),
        (2**64 - 1, 2**64 - 1),
        (1.5, 1.5),
        ("", ""),
        ("ünï\n\"côde\" ✓", "ünï\n\"côde\" ✓"),
        ("lone \ud800 and \udcff", "lone \ufffd and \ufffd"),
        ([1, "a", None, [2.5]], [1, "a", None, [2.5]]),
        ((1, (2, 3)), [1, [2, 3]]),
        (frozenset({7}), [7]),
        (collections.deque([1, "a"]), [1, "a"]),
        ({"a": {"b": [1, {}]}}, {"a": {"b": [1, {}]}}),
        ({1: "int", (1, 2): "tuple", None: "none", "k\udc80": "surrogate"},
         {"1": "int", "(1, 2)": "tuple", "None": "none", "k\ufffd": "surrogate"}),
        (Label("tag"), "tag"),
        (Count(7), 7),
        (Ratio(0.5), 0.5),
        ({Label("key"): Count(1), Count(2): "two"}, {"key": 1, "2": "two"}),
    ],
    ids=repr,
)
def test_values_read_the_same_in_both_formats(dump_and_load, value, expected):
    assert dump_and_load(value) == expected


def test_set_becomes_an_array_of_its_items(dump_and_load):
    assert sorted(dump_and_load({3, 1, 2})) == [1, 2, 3]


def test_dict_keeps_insertion_order(dump_and_load):
    assert list(dump_and_load({"b": 1, "a": 2, 3: 3})) == ["b", "a", "3"]


# --- values each format holds its own way -----------------------------------------

class Blob(bytes):
    pass


@pytest.mark.parametrize(
    "value, in_msgpack, in_json",
    [
        (2**64, "18446744073709551616", 2**64),
        (-(2**63) - 1, "-9223372036854775809", -(2**63) - 1),
        (b"\x00a'", b"\x00a'", "b\"\\x00a'\""),
        (bytearray(b"xy"), b"xy", "b'xy'"),
        (Blob(b"xy"), b"xy", "b'xy'"),
        ({"n": [2**70]}, {"n": [str(2**70)]}, {"n": [2**70]}),
    ],
    ids=repr,
)
def test_values_each_format_holds_its_own_way(value, in_msgpack, in_json):
    assert load_msgpack(value) == in_msgpack
    assert load_json(value) == in_json


@pytest.mark.parametrize("value, text", [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_non_finite_floats_are_floats_in_msgpack_and_text_in_json(value, text):
    (from_msgpack,) = load_msgpack([value])
    assert repr(from_msgpack) == text
    assert load_json([value, 1.5]) == [text, 1.5]
    assert load_json(Ratio(value)) == text


def test_int_too_long_to_print_becomes_the_same_text_in_both(int_digit_limit):
    value = 10**int_digit_limit
    text = f"<int of {value.bit_length()} bits>"
    neighbours = [2**64 - 1, 2**64, -(2**63), -(2**63) - 1]
    assert load_msgpack([value, *neighbours]) == [
        text, 2**64 - 1, "18446744073709551616", -(2**63), "-9223372036854775809"]
    assert load_json([value, *neighbours]) == [text, *neighbours]
    assert load_msgpack(value) == load_json(value) == text
    assert load_msgpack({value: 1}) == load_json({value: 1}) == {text: 1}


# --- objects: their class and their fields -------------------------------------------

class Plain:
    def __init__(self):
        self.id = 3
        self.name = "tea"


class Slotted:
    __slots__ = ("x", "y", "unset")

    def __init__(self):
        self.x, self.y = 1, 2


class SlottedChild(Slotted):
    __slots__ = ("z", "__dict__")

    def __init__(self):
        super().__init__()
        self.z = 3
        self.extra = 4


@dataclasses.dataclass
class Line:
    item: str
    quantity: int


@dataclasses.dataclass(slots=True)
class SlottedLine:
    item: str
    quantity: int


@attrs.define
class AttrsLine:
    item: str
    quantity: int


@attrs.define(slots=False)
class AttrsDictLine:
    item: str
    quantity: int


Point = namedtuple("Point", "x y")


class NamedWithDict(Point):
    pass


def odd_fields():
    value = Plain()
    vars(value)["__class__"] = "not the class"
    vars(value)[7] = "seven"
    return value


def named_with_dict():
    value = NamedWithDict(1, 2)
    value.label = "p"
    return value


@pytest.mark.parametrize(
    "make_value, expected",
    [
        (Plain, obj(Plain, id=3, name="tea")),
        (Slotted, obj(Slotted, x=1, y=2)),
        (SlottedChild, obj(SlottedChild, extra=4, z=3, x=1, y=2)),
        (odd_fields, obj(Plain, id=3, name="tea", **{"7": "seven"})),
        (lambda: Line("tea", 2), obj(Line, item="tea", quantity=2)),
        (lambda: SlottedLine("tea", 2), obj(SlottedLine, item="tea", quantity=2)),
        (lambda: AttrsLine("tea", 2), obj(AttrsLine, item="tea", quantity=2)),
        (lambda: AttrsDictLine("tea", 2), obj(AttrsDictLine, item="tea", quantity=2)),
        (lambda: Point(1, [2]), obj(Point, x=1, y=[2])),
        (named_with_dict, obj(NamedWithDict, x=1, y=2, label="p")),
        (lambda: types.SimpleNamespace(a=1), obj(types.SimpleNamespace, a=1)),
        (lambda: [Plain()], [obj(Plain, id=3, name="tea")]),
    ],
    ids=["plain", "slots", "slots and dict", "odd dict keys", "dataclass", "slotted dataclass",
         "attrs", "attrs with dict", "named tuple", "named tuple with dict", "namespace",
         "in a list"],
)
def test_objects_are_their_class_and_fields(dump_and_load, make_value, expected):
    assert dump_and_load(make_value()) == expected


def test_builtin_objects_show_their_members(dump_and_load):
    import functools

    value = functools.partial(len, [1], key="k")
    assert dump_and_load(value) == obj(
        functools.partial, func="<built-in function len>", args=[[1]], keywords={"key": "k"})


class Node:
    def __init__(self, parent=None):
        self.parent = parent
        self.children = []


def test_object_found_inside_itself_is_recursion(dump_and_load):
    root = Node()
    root.children.append(Node(root))
    root.me = root
    assert dump_and_load(root) == obj(
        Node, parent=None, children=[obj(Node, parent=RECURSION, children=[])], me=RECURSION)


def test_objects_count_towards_depth_and_items(dump_and_load):
    value = inner = Node()
    for _ in range(MAX_DEPTH + 3):
        inner.parent = inner = Node()
    result = dump_and_load(value)
    for _ in range(MAX_DEPTH - 1):
        result = result["parent"]
    assert result["parent"] == TOO_DEEP

    crowded = Plain()
    vars(crowded).update({f"f{i}": i for i in range(MAX_ITEMS + 4)})
    fields = dump_and_load(crowded)
    assert len(fields) == 1 + MAX_ITEMS + 1
    assert fields[MORE_ITEMS_KEY] == "<6 more items>"


# --- none of the program's code runs --------------------------------------------------

TRIPPED = []


def tripwire(name, result):
    def method(self, *args, **kwargs):
        TRIPPED.append(name)
        if isinstance(result, type) and issubclass(result, BaseException):
            raise result(name)
        return result() if callable(result) else result

    return method


# Every method a serializer could be tempted to call, and what it returns
# (or raises) so that the caller would go on.
TRIPWIRES = {
    "__repr__": "tripped", "__str__": "tripped", "__format__": "tripped", "__len__": 0,
    "__iter__": lambda: iter(()), "__getitem__": 0, "__contains__": False, "__eq__": False,
    "__ne__": True, "__hash__": 0, "__bool__": True, "__index__": 0, "__int__": 0,
    "__float__": 0.0, "__bytes__": b"", "__getattr__": AttributeError, "__dir__": [],
    "keys": (), "items": (), "values": (), "as_posix": "tripped", "__getstate__": None,
    "__reduce__": AttributeError, "__reduce_ex__": AttributeError, "__sizeof__": 0,
}


def armed(namespace, skip=()):
    for name, result in TRIPWIRES.items():
        if name not in skip:
            namespace[name] = tripwire(name, result)
    namespace["__getattribute__"] = getattribute_tripwire
    for name in ("__class__", "__module__", "lazy", "_fields"):
        if name not in skip:
            namespace.setdefault(name, property(tripwire(f"property {name}", AttributeError)))
    return namespace


def getattribute_tripwire(self, name):
    TRIPPED.append(f"__getattribute__ {name}")
    return object.__getattribute__(self, name)


class MetaTrips:
    __repr__ = tripwire("metaclass __repr__", "Tripped")
    __str__ = tripwire("metaclass __str__", "Tripped")
    __eq__ = tripwire("metaclass __eq__", TypeError)
    __hash__ = tripwire("metaclass __hash__", TypeError)
    __instancecheck__ = tripwire("metaclass __instancecheck__", True)
    __subclasscheck__ = tripwire("metaclass __subclasscheck__", True)
    __iter__ = tripwire("metaclass __iter__", lambda: iter(()))
    __len__ = tripwire("metaclass __len__", 0)

    def __call__(cls, *args, **kwargs):
        TRIPPED.append("metaclass __call__")
        return type.__call__(cls, *args, **kwargs)

    def __getattribute__(cls, name):
        TRIPPED.append(f"metaclass __getattribute__ {name}")
        return type.__getattribute__(cls, name)


class TripMeta(MetaTrips, type):
    pass


class TripEnumMeta(MetaTrips, enum.EnumType):
    pass


def trip_class(name, bases=(), skip=(), **fields):
    return TripMeta(name, bases, armed(dict(fields), skip=skip))


TripObject = trip_class("TripObject", __init__=lambda self: vars(self).update(x=1))
TripSlots = trip_class("TripSlots", __slots__=("x",))
TripStr = trip_class("TripStr", (str,))
TripInt = trip_class("TripInt", (int,))
TripFloat = trip_class("TripFloat", (float,))
TripBytes = trip_class("TripBytes", (bytes,))
TripDict = trip_class("TripDict", (dict,))
TripList = trip_class("TripList", (list,))
TripTuple = trip_class("TripTuple", (tuple,))
TripSet = trip_class("TripSet", (set,))
TripPoint = trip_class("TripPoint", (Point,), skip=("_fields",))
TripError = trip_class("TripError", (ValueError,))
TripPlainError = trip_class("TripPlainError", (ValueError,), skip=("__repr__",))
TripDate = trip_class("TripDate", (datetime.date,))
TripPlainDate = trip_class("TripPlainDate", (datetime.date,), skip=("__repr__",))
TripUUID = trip_class("TripUUID", (uuid.UUID,))


class TripColor(enum.Enum, metaclass=TripEnumMeta):
    RED = 1

    locals().update(armed({}, skip=("__class__", "__module__", "_fields")))


TRIP_REFERENT = TripObject()


def trip_values():
    slots = TripSlots()
    object.__setattr__(slots, "x", 1)
    values = [
        TripObject(), slots, TripStr("s"), TripInt(1), TripFloat(1.5), TripBytes(b"b"),
        TripDict(a=1), TripList([1]), TripTuple((1,)), TripSet({1}), TripPoint(1, 2),
        TripError("plain"), TripPlainError("plain"), TripPlainError("bad", [1]), TripDate(2024, 1, 2),
        TripPlainDate(2024, 1, 2),
        TripUUID(int=5), TripColor.RED, TripObject, TripColor, TripObject().__init__,
        weakref.ref(TripObject), slice(TripInt(1), None),
        # Safe reprs that name the type of a program's object.
        TripList([1]).append, types.CellType(TRIP_REFERENT), weakref.proxy(TRIP_REFERENT),
    ]
    keys = [TripObject(), TripStr("key"), TripInt(3), TripColor.RED, (TripInt(4),)]
    return {"values": values, **{key: index for index, key in enumerate(keys)}}


def test_no_method_of_the_program_runs(dump_and_load):
    value = trip_values()
    TRIPPED.clear()
    result = dump_and_load(value)
    assert TRIPPED == []
    # Their __module__ is a property: the serializer leaves it out.
    assert list(result)[1:] == ["<TripObject object>", "key", "3", "<TripColor.RED: 1>", "<tuple object>"]
    assert result["values"] == [
        {"__class__": "TripObject", "x": 1}, {"__class__": "TripSlots", "x": 1}, "s", 1, 1.5,
        dump_and_load(b"b"), {"a": 1}, [1], [1], [1], {"__class__": "TripPoint", "x": 1, "y": 2},
        {"__class__": "TripError", "args": ["plain"]}, "TripPlainError('plain')",
        {"__class__": "TripPlainError", "args": ["bad", [1]]}, {"__class__": "TripDate"},
        "TripPlainDate(2024, 1, 2)",
        {"__class__": "TripUUID", "int": 5, "is_safe": "<SafeUUID.unknown: None>"},
        "<TripColor.RED: 1>", "<class 'TripObject'>", f"<class '{name_of(TripColor)}'>",
        "<bound method <lambda> of TripObject object>", "<weakref to <class 'TripObject'>>",
        "slice(1, None, None)", *map(repr, value["values"][-3:]),
    ]


class Evaluated(Exception):
    pass


class LazyObject:
    """A lazy wrapper like Django's: asking anything evaluates it."""

    def __init__(self, setup):
        vars(self)["_setup"] = setup
        vars(self)["_wrapped"] = None

    @property
    def __class__(self):
        return self._evaluate().__class__

    def _evaluate(self):
        raise Evaluated

    def __getattr__(self, name):
        return getattr(self._evaluate(), name)

    for name in ("__repr__", "__str__", "__len__", "__iter__", "__eq__", "__hash__", "__bool__"):
        locals()[name] = lambda self, *args, name=name: getattr(self._evaluate(), name)(*args)


def test_lazy_objects_stay_unevaluated(dump_and_load, declarations):
    from django.utils.functional import SimpleLazyObject

    from tavi.filters import django_values

    def setup():
        raise Evaluated

    django_lazy = SimpleLazyObject(setup)
    result = dump_and_load({"ours": LazyObject(setup), "django": django_lazy})
    assert result["ours"] == obj(LazyObject, _setup=dump_and_load(setup), _wrapped=None)
    assert result["django"]["__class__"] == name_of(SimpleLazyObject)
    assert result["django"]["_setupfunc"] == dump_and_load(setup)
    assert django_lazy._wrapped is django_lazy.__dict__["_wrapped"]  # still the "empty" marker

    django_values.declare()
    assert dump_and_load(django_lazy) == {"__class__": name_of(SimpleLazyObject), "evaluated": False}
    evaluated = SimpleLazyObject(lambda: ["ready"])
    evaluated._setup()
    assert dump_and_load(evaluated) == {"__class__": name_of(SimpleLazyObject), "evaluated": True,
                                        "value": ["ready"]}


class UnhashableMeta(type):
    def __eq__(cls, other):  # drops __hash__: the type itself is unhashable
        return cls is other


class OddType(metaclass=UnhashableMeta):
    def __init__(self):
        self.ok = True


def test_an_odd_local_hides_nothing_else(dump_and_load):
    local_values = {"before": 1, "odd": OddType(), "after": "kept", "also": [OddType()]}
    assert dump_and_load(local_values) == {
        "before": 1, "odd": obj(OddType, ok=True), "after": "kept", "also": [obj(OddType, ok=True)]}


class Unreadable:
    # A slot of another class's: reading it on an Unreadable raises TypeError.
    borrowed = Slotted.__dict__["x"]


def test_a_value_that_cannot_be_read_is_only_itself_unrepresentable(dump_and_load):
    text = f"<unrepresentable {name_of(Unreadable)} object>"
    assert dump_and_load({"a": 1, "bad": Unreadable(), "b": [Unreadable(), Plain()]}) == {
        "a": 1, "bad": text, "b": [text, obj(Plain, id=3, name="tea")]}


# --- texts the serializer builds ---------------------------------------------------------

class Color(enum.Enum):
    RED = 1
    BLUE = "blue"
    PAIR = (1, "a")
    THING = Plain


class Level(enum.IntEnum):
    HIGH = 3


class Perm(enum.Flag):
    R = 1
    W = 2


class Owner:
    def method(self):
        pass

    @classmethod
    def factory(cls):
        pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (Color.RED, "<Color.RED: 1>"),
        (Color.BLUE, "<Color.BLUE: 'blue'>"),
        (Color.PAIR, "<Color.PAIR: (1, 'a')>"),
        (Color.THING, f"<Color.THING: <class '{name_of(Plain)}'>>"),
        (Level.HIGH, "<Level.HIGH: 3>"),
        (Perm.R | Perm.W, "<Perm.R|W: 3>"),
        (Perm(0), "<Perm: 0>"),
        (int, "<class 'int'>"),
        (Owner, f"<class '{name_of(Owner)}'>"),
        (sys, "<module 'sys'>"),
        (Owner().method, f"<bound method Owner.method of {name_of(Owner)} object>"),
        (Owner.factory, f"<bound method Owner.factory of <class '{name_of(Owner)}'>>"),
        (slice(1, None, -1), "slice(1, None, -1)"),
        (slice("a", Plain()), f"slice('a', <{name_of(Plain)} object>, None)"),
        (weakref.ref(Owner), f"<weakref to <class '{name_of(Owner)}'>>"),
        (KeyError("id"), "KeyError('id')"),
        (OSError(1000, "gone"), "OSError(1000, 'gone')"),
    ],
    ids=repr,
)
def test_texts_built_for_values(dump_and_load, value, expected):
    assert dump_and_load(value) == expected
    assert dump_and_load({value: 1}) == {expected: 1}


def test_dead_weakref(dump_and_load):
    target = Plain()
    reference = weakref.ref(target)
    alive = dump_and_load(reference)
    del target
    assert (alive, dump_and_load(reference)) == (f"<weakref to <{name_of(Plain)} object>>", "<dead weakref>")


@pytest.mark.parametrize(
    "key, text",
    [(Plain(), f"<{name_of(Plain)} object>"), ((1, Plain()), "<tuple object>"),
     (frozenset({"a"}), "frozenset({'a'})"), (1.5, "1.5"), (b"k", "b'k'"), (Level.HIGH, "<Level.HIGH: 3>")],
    ids=repr,
)
def test_keys_that_are_not_str_become_texts(dump_and_load, key, text):
    assert dump_and_load({key: 0}) == {text: 0}


class ReportedError(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


class LoudError(Exception):
    def __repr__(self):
        raise AssertionError("the program's __repr__ ran")


def noted_error():
    error = ValueError("bad", Plain())
    error.add_note("while pricing")
    return error


@pytest.mark.parametrize(
    "make_error, expected",
    [
        (lambda: ValueError("bad", 3, None, 1.5, b"x"), "ValueError('bad', 3, None, 1.5, b'x')"),
        (lambda: ReportedError("failed", code=7), "ReportedError('failed')"),
        (lambda: ReportedError(["failed"], code=[7]), obj(ReportedError, args=[["failed"]], code=[7])),
        (noted_error, obj(ValueError, args=["bad", obj(Plain, id=3, name="tea")],
                          __notes__=["while pricing"])),
        (lambda: LoudError("x"), obj(LoudError, args=["x"])),
        (lambda: ValueError(Label("x")), obj(ValueError, args=["x"])),
    ],
    ids=["scalar args", "scalar args and fields", "other args", "notes", "own repr", "str subclass arg"],
)
def test_exceptions(dump_and_load, make_error, expected):
    assert dump_and_load(make_error()) == expected


# --- types whose repr is safe -------------------------------------------------------------

class ForeignZone(datetime.tzinfo):
    def utcoffset(self, moment):
        return datetime.timedelta(hours=1)

    def __repr__(self):
        raise AssertionError("the program's __repr__ ran")


class MyDate(datetime.date):
    pass


class MyDateTime(datetime.datetime):
    pass


class ReprDate(datetime.date):
    def __repr__(self):
        raise AssertionError("the program's __repr__ ran")


class MyPath(pathlib.PurePosixPath):
    __slots__ = ()


class MyFraction(fractions.Fraction):  # an abc: each class holds its own _abc_impl
    __slots__ = ()


class SneakyPath(pathlib.PurePosixPath):
    __slots__ = ()

    def as_posix(self):
        raise AssertionError("the program's as_posix ran")


class SneakyUUID(uuid.UUID):
    __slots__ = ()

    def __str__(self):
        raise AssertionError("the program's __str__ ran")


def generator():
    yield 1


async def coroutine():
    pass


def frame():
    return sys._getframe()


UTC = datetime.timezone.utc
PROXIED = Owner()
SAFE_REPRS = [
    1 + 2j, range(1, 9, 2), memoryview(b"ab"), object(), Ellipsis, NotImplemented, len, [].append,
    str.join, object.__init__, (1).__add__, dict.fromkeys, Plain.__dict__["__weakref__"],
    SlottedLine.item, generator, generator(), frame(), generator.__code__, types.CellType(1),
    weakref.proxy(PROXIED), threading.Lock(), threading.RLock(),
    datetime.date(2024, 5, 6), datetime.time(7, 8, tzinfo=UTC), datetime.timedelta(seconds=5),
    datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=zoneinfo.ZoneInfo("UTC")),
    datetime.timezone(datetime.timedelta(hours=2), "CEST"), zoneinfo.ZoneInfo("Europe/Paris"),
    decimal.Decimal("1.10"), fractions.Fraction(1, 3), uuid.UUID(int=5), pathlib.PurePosixPath("/a/b"),
    pathlib.Path("/tmp"), re.compile("a+", re.I), re.match("a", "abc"), re.compile(b"x"),
    ipaddress.ip_address("10.0.0.1"), ipaddress.ip_address("::1"),
    MyDate(2024, 1, 2), MyDateTime(2024, 1, 2), MyPath("/x"), MyFraction(2, 3),
    pathlib.PurePosixPath("/" + "a" * 2 * MAX_REPR),  # cut
]


@pytest.mark.parametrize("value", SAFE_REPRS, ids=lambda value: type(value).__name__)
def test_safe_types_are_their_repr(dump_and_load, value):
    expected = repr(value)
    if len(expected) > MAX_REPR:
        expected = expected[:MAX_REPR] + f"...<{len(expected) - MAX_REPR} more characters>"
    assert dump_and_load(value) == expected


def test_coroutine_is_its_repr(dump_and_load):
    value = coroutine()
    try:
        assert dump_and_load(value) == repr(value)
    finally:
        value.close()


class LoudStr(str):
    """A str that says when its repr or str is taken (what %R and %S do)."""

    def __repr__(self):
        TRIPPED.append("LoudStr.__repr__")
        return str.__repr__(self)

    def __str__(self):
        TRIPPED.append("LoudStr.__str__")
        return str.__str__(self)


def renamed_generator():
    value = generator()
    value.__qualname__ = LoudStr("renamed")
    return value


def renamed_frame():
    code = frame.__code__.replace(co_name=LoudStr("renamed"))
    return types.FunctionType(code, globals())()


@pytest.mark.parametrize(
    "make_value, expected",
    [
        (lambda: ReprDate(2024, 1, 2), obj(ReprDate)),
        (lambda: SneakyPath("/x"), obj(SneakyPath, _raw_paths=["/x"])),
        (lambda: SneakyUUID(int=5), obj(SneakyUUID, int=5, is_safe="<SafeUUID.unknown: None>")),
        (lambda: datetime.timezone(datetime.timedelta(hours=1), LoudStr("zone")), obj(datetime.timezone)),
        (lambda: re.compile(LoudStr("a+")), obj(re.Pattern, pattern="a+", flags=re.U, groups=0)),
        (lambda: zoneinfo.ZoneInfo.no_cache(LoudStr("UTC")), obj(zoneinfo.ZoneInfo, key="UTC")),
        (renamed_generator, obj(types.GeneratorType)),
        (renamed_frame, obj(types.FrameType)),
    ],
    ids=["own repr", "own method", "own __str__", "str subclass name", "str subclass pattern",
         "str subclass key", "str subclass qualname", "str subclass code name"],
)
def test_unsafe_uses_of_safe_types_are_objects(dump_and_load, make_value, expected):
    value = make_value()
    TRIPPED.clear()
    result = dump_and_load(value)
    assert TRIPPED == []
    assert {key: result[key] for key in expected} == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (datetime.datetime(2024, 1, 2, 3, 4, tzinfo=ForeignZone()),
         f"datetime.datetime(2024, 1, 2, 3, 4, tzinfo=<{name_of(ForeignZone)} object>)"),
        (MyDateTime(2024, 1, 2, 3, 4, 5, 6, tzinfo=ForeignZone(), fold=1),
         f"MyDateTime(2024, 1, 2, 3, 4, 5, 6, fold=1, tzinfo=<{name_of(ForeignZone)} object>)"),
        (datetime.time(3, 4, tzinfo=ForeignZone()),
         f"datetime.time(3, 4, tzinfo=<{name_of(ForeignZone)} object>)"),
    ],
    ids=["datetime", "subclass", "time"],
)
def test_a_tzinfo_of_the_program_is_a_short_text(dump_and_load, value, expected):
    assert dump_and_load(value) == expected


# --- the host's declarations --------------------------------------------------------------

class Money:
    def __init__(self, cents):
        self.cents = cents

    def __repr__(self):
        return f"Money({self.cents})"


class Euros(Money):
    pass


class Dollars(Money):
    def __repr__(self):
        return "$"


class Model:
    def __init__(self, pk, secret):
        self.pk = pk
        self.secret = secret


class Order(Model):
    pass


def test_declared_safe_repr_covers_subclasses_that_keep_it(dump_and_load, declarations):
    values = [Money(5), Euros(6), Dollars(7)]
    assert dump_and_load(values) == [obj(Money, cents=5), obj(Euros, cents=6), obj(Dollars, cents=7)]
    declare_safe_repr(Money)
    assert dump_and_load(values) == ["Money(5)", "Money(6)", obj(Dollars, cents=7)]
    forget_declarations()
    assert dump_and_load(values[:1]) == [obj(Money, cents=5)]


def test_declared_form_replaces_the_value_and_its_subclasses(dump_and_load, declarations):
    declare_form(Model, lambda model: {"model": type(model).__name__, "pk": model.pk})
    assert dump_and_load([Model(1, "s"), Order(2, "s")]) == [
        {"model": "Model", "pk": 1}, {"model": "Order", "pk": 2}]
    declare_form(Order, lambda order: f"order {order.pk}")
    assert dump_and_load([Model(1, "s"), Order(2, "s")]) == [{"model": "Model", "pk": 1}, "order 2"]


def test_declared_form_results_are_bounded(dump_and_load, declarations):
    declare_form(Model, lambda model: ["x" * (MAX_STR + 100), model])
    result = dump_and_load(Model(1, "s"))
    assert result == ["x" * MAX_STR + "...<100 more characters>", RECURSION]


def test_declared_form_that_fails_falls_back_to_the_object(dump_and_load, declarations):
    def broken(model):
        raise RuntimeError("host bug")

    declare_form(Model, broken)
    assert dump_and_load(Model(1, "s")) == obj(Model, pk=1, secret="s")


@pytest.mark.parametrize(
    "declare, args",
    [(declare_form, (3, str)), (declare_form, (Model, "not callable")), (declare_safe_repr, (Model, 3))],
)
def test_declarations_check_their_arguments(declarations, declare, args):
    with pytest.raises(TypeError):
        declare(*args)


# --- bounds -------------------------------------------------------------------------------

def test_container_subclasses_are_read_through_their_base(dump_and_load):
    value = [TripDict(a=1), TripList([1, 2]), TripSet([3]), collections.OrderedDict(b=2),
             collections.defaultdict(list, c=[3])]
    TRIPPED.clear()
    assert dump_and_load(value) == [{"a": 1}, [1, 2], [3], {"b": 2}, {"c": [3]}]
    assert TRIPPED == []


def test_recursion_is_marked_where_the_container_repeats(dump_and_load):
    looped = [1]
    looped.append(looped)
    mapping = {}
    mapping["self"] = mapping
    first, second = [], []
    first.append(second)
    second.append(first)
    assert dump_and_load([looped, mapping, first]) == [
        [1, RECURSION],
        {"self": RECURSION},
        [[RECURSION]],
    ]


def test_shared_containers_are_not_recursion(dump_and_load):
    shared = [1]
    assert dump_and_load({"a": shared, "b": [shared, shared]}) == {"a": [1], "b": [[1], [1]]}


def test_nesting_is_cut_at_the_depth_limit(dump_and_load):
    value = inner = []
    for _ in range(MAX_DEPTH + 5):
        inner.append([])
        inner = inner[0]
    result = dump_and_load(value)
    for _ in range(MAX_DEPTH):
        (result,) = result
    assert result == TOO_DEEP


@pytest.mark.parametrize(
    "value",
    [list(range(MAX_ITEMS + 7)), tuple(range(MAX_ITEMS + 7)), set(range(MAX_ITEMS + 7))],
    ids=["list", "tuple", "set"],
)
def test_long_sequences_keep_their_first_items(dump_and_load, value):
    result = dump_and_load(value)
    assert len(result) == MAX_ITEMS + 1
    assert result[-1] == "<7 more items>"
    assert set(result[:-1]) <= set(value)


def test_large_dicts_keep_their_first_entries(dump_and_load):
    value = {f"k{i}": i for i in range(MAX_ITEMS + 3)}
    result = dump_and_load(value)
    expected = {f"k{i}": i for i in range(MAX_ITEMS)}
    assert result == {**expected, MORE_ITEMS_KEY: "<3 more items>"}


def test_whole_value_is_bounded(dump_and_load, limits):
    limits(max_value_bytes=10 * MAX_TOTAL_ITEMS * ITEM_BYTES)  # the item count cuts first
    rows = [[0] * MAX_ITEMS for _ in range(MAX_TOTAL_ITEMS // MAX_ITEMS + 5)]
    result = dump_and_load(rows)
    assert sum(row.count(0) for row in result) <= MAX_TOTAL_ITEMS
    assert result[-1] == [f"<{MAX_ITEMS} more items>"]


@pytest.mark.parametrize(
    "value, expected",
    [
        ("s" * (MAX_STR + 50), "s" * MAX_STR + "...<50 more characters>"),
        (b"b" * (MAX_BYTES + 50), repr(b"b" * MAX_BYTES) + "...<50 more bytes>"),
        (bytearray(b"b" * (MAX_BYTES + 50)), repr(b"b" * MAX_BYTES) + "...<50 more bytes>"),
        ("s" * (MAX_STR + 5), "s" * (MAX_STR + 5)),  # the ending would be longer than the cut
    ],
    ids=["str", "bytes", "bytearray", "just over"],
)
def test_long_text_is_cut_the_same_in_both(dump_and_load, value, expected):
    assert dump_and_load([value]) == [expected]


class Bulky:
    def __init__(self):
        self.note = "n" * MAX_STR
        self.more = ["m" * MAX_STR, {"deep": ["d" * MAX_STR]}]


@pytest.mark.parametrize(
    "make_value",
    [
        lambda: ["x" * 10_000 for _ in range(100)],
        lambda: bytearray(1_000_000),
        lambda: [bytes(range(256)) * 40 for _ in range(20)],
        lambda: {"k" * 5_000 + str(i): i for i in range(100)},
        lambda: {"level": [{"level": [{"level": ["ünï✓" * 3_000] * 5}] * 3}] * 3},
        lambda: [Bulky() for _ in range(10)],
        lambda: {f"v{i}": [1.5] * MAX_ITEMS for i in range(30)},
    ],
    ids=["strings", "bytearray", "binary", "keys", "nested non-ascii", "objects", "numbers"],
)
def test_whole_value_stays_within_its_byte_budget(make_value):
    value = make_value()
    msgpack_size, json_size = encoded_sizes(value)
    assert max(msgpack_size, json_size) <= MAX_VALUE_BYTES + CUT_ALLOWANCE
    assert msgpack_size > MAX_VALUE_BYTES / 2  # used, not wasted


def test_markers_count_towards_the_budget():
    loop = []
    loop.extend([loop] * MAX_ITEMS for _ in range(MAX_TOTAL_ITEMS // MAX_ITEMS))
    cut_rows = [list(range(MAX_ITEMS + 1))] * (MAX_TOTAL_ITEMS // MAX_ITEMS)
    for value in (loop, cut_rows, {"rows": cut_rows, "loop": loop}):
        assert max(encoded_sizes(value)) <= MAX_VALUE_BYTES + CUT_ALLOWANCE


def test_budget_cuts_texts_and_containers_where_it_runs_out(dump_and_load):
    value = ["a" * 9_000, "b" * 9_000, "c" * 9_000]
    first, second, more = dump_and_load(value)
    assert first == "a" * 9_000
    assert second.startswith("b" * 1_000) and second.endswith(f"more characters>")
    kept = len(second) - len(second.lstrip("b"))
    assert second == "b" * kept + f"...<{9_000 - kept} more characters>"
    assert more == "<1 more items>"


def test_budget_is_counted_in_utf8(dump_and_load):
    result = dump_and_load(["✓" * 9_000])
    kept = result[0].split("...")[0]
    assert set(kept) == {"✓"}
    assert MAX_VALUE_BYTES - 2 * ITEM_BYTES - 3 < 3 * len(kept) <= MAX_VALUE_BYTES


def test_configured_budget_applies(dump_and_load, limits):
    previous = limits(max_value_bytes=1_000)
    assert previous["max_value_bytes"] == MAX_VALUE_BYTES
    result = dump_and_load(["x" * 600, "y" * 600, "z"])
    assert result[0] == "x" * 600
    assert result[1].startswith("y") and result[1].endswith("more characters>")
    assert result[2] == "<1 more items>"
    assert len(serialize.dump_msgpack(["x" * 5_000] * 10)) <= 1_000 + CUT_ALLOWANCE


@pytest.mark.parametrize("max_bytes, kept", [(1_000, 1_000), (-5, 0), (2**80, MAX_VALUE_BYTES), (None, MAX_VALUE_BYTES)])
def test_a_values_own_budget_applies_up_to_the_configured_one(max_bytes, kept):
    value = ["x" * 5_000] * 10
    for size in (len(serialize.dump_msgpack(value, max_bytes)), len(serialize.dump_json(value, max_bytes=max_bytes))):
        assert kept - 100 <= size <= kept + CUT_ALLOWANCE


@pytest.mark.parametrize("max_bytes", [1.5, "10", True])
def test_a_values_own_budget_is_an_int(max_bytes):
    for dump in (serialize.dump_msgpack, serialize.dump_json):
        with pytest.raises(TypeError, match="max_bytes must be an int or None"):
            dump([1], max_bytes)


@pytest.mark.parametrize("settings", [{"max_value_bytes": 0}, {"max_items": "3"}, {"max_bananas": 3}])
def test_configure_rejects_what_it_cannot_use(limits, settings):
    with pytest.raises((TypeError, ValueError)):
        limits(**settings)


# --- containers changed meanwhile ------------------------------------------------------------

def test_list_growing_while_read_is_read_as_it_was(dump_and_load, declarations):
    value = []
    declare_form(Plain, lambda plain: value.append(Plain()) or "grown")
    value.append(Plain())
    assert dump_and_load(value) == ["grown"]


def test_dict_changed_by_another_thread_is_read_whole(dump_and_load):
    shared = {f"k{i}": [i] for i in range(50)}
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for n in range(10):
                shared[n] = n
            for n in range(10):
                del shared[n]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=churn)
    thread.start()
    try:
        results = [dump_and_load({"shared": shared}) for _ in range(200)]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert all(type(result["shared"]) is dict for result in results)
    assert all(result["shared"]["k49"] == [49] for result in results)

import enum
import json
import math
import sys
from collections import namedtuple

import msgpack
import pytest

from tavi.serialize import (
    MAX_BYTES,
    MAX_DEPTH,
    MAX_ITEMS,
    MAX_REPR,
    MAX_STR,
    MAX_TOTAL_ITEMS,
    MORE_ITEMS_KEY,
    RECURSION,
    TOO_DEEP,
    dump_json,
    dump_msgpack,
)


def load_msgpack(value):
    data = dump_msgpack(value)
    assert type(data) is bytes
    # unpackb refuses trailing data and invalid UTF-8: exactly one clean value.
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def reject_constant(name):
    raise AssertionError(f"{name} is not valid JSON")


def load_json(value):
    text = dump_json(value)
    assert type(text) is str
    text.encode("utf-8")  # no surrogates left
    return json.loads(text, parse_constant=reject_constant)


@pytest.fixture(params=[load_msgpack, load_json], ids=["msgpack", "json"])
def dump_and_load(request):
    """Serialise in one format and decode again: both must read the same."""
    return request.param


@pytest.fixture
def int_digit_limit():
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(4300)
    yield 4300
    sys.set_int_max_str_digits(previous)


# --- values both formats hold the same way ----------------------------------------

Point = namedtuple("Point", "x y")


class Color(enum.IntEnum):
    RED = 1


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
        (Point(1, 2), [1, 2]),
        ({"a": {"b": [1, {}]}}, {"a": {"b": [1, {}]}}),
        ({1: "int", (1, 2): "tuple", None: "none", "k\udc80": "surrogate"},
         {"1": "int", "(1, 2)": "tuple", "None": "none", "k\ufffd": "surrogate"}),
        (Color.RED, "<Color.RED: 1>"),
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

@pytest.mark.parametrize(
    "value, in_msgpack, in_json",
    [
        (2**64, "18446744073709551616", 2**64),
        (-(2**63) - 1, "-9223372036854775809", -(2**63) - 1),
        (b"\x00a'", b"\x00a'", "b\"\\x00a'\""),
        (bytearray(b"xy"), b"xy", "b'xy'"),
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


def test_int_too_long_to_print_becomes_the_same_text_in_both(int_digit_limit):
    value = 10**int_digit_limit
    text = f"<int of {value.bit_length()} bits>"
    neighbours = [2**64 - 1, 2**64, -(2**63), -(2**63) - 1]
    assert load_msgpack([value, *neighbours]) == [
        text, 2**64 - 1, "18446744073709551616", -(2**63), "-9223372036854775809"]
    assert load_json([value, *neighbours]) == [text, *neighbours]
    assert load_msgpack(value) == load_json(value) == text


# --- objects shown by their repr ---------------------------------------------------

class Boom:
    def __repr__(self):
        raise RuntimeError("no repr for you")


class NotAStr:
    def __repr__(self):
        return 42


class Verbose:
    def __repr__(self):
        return "v" * (MAX_REPR + 1234)


class FancyStr(str):
    def __getitem__(self, index):
        raise RuntimeError("sliced through the subclass")


class FancyRepr:
    def __repr__(self):
        return FancyStr("f" * (MAX_REPR + 1))


class DumpsInRepr:
    """A __repr__ that is traced itself: conversions nest."""

    def __repr__(self):
        nested = (msgpack.unpackb(dump_msgpack({"a": [1]})), json.loads(dump_json({"a": [1]})))
        return f"nested {nested}"


class UnhashableMeta(type):
    def __eq__(cls, other):  # drops __hash__: the type itself is unhashable
        return cls is other


class OddType(metaclass=UnhashableMeta):
    def __repr__(self):
        return "odd"


def generator():
    yield 1


@pytest.mark.parametrize(
    "value, expected",
    [
        (sys, "<module 'sys' (built-in)>"),
        (len, "<built-in function len>"),
        (int, "<class 'int'>"),
        (Boom(), "<unrepresentable Boom object>"),
        (NotAStr(), "<unrepresentable NotAStr object>"),
        (Verbose(), "v" * MAX_REPR + "...<1234 more characters>"),
        (FancyRepr(), "f" * MAX_REPR + "...<1 more characters>"),
        (DumpsInRepr(), "nested ({'a': [1]}, {'a': [1]})"),
    ],
    ids=lambda value: type(value).__name__,
)
def test_other_objects_become_their_bounded_repr(dump_and_load, value, expected):
    assert dump_and_load(value) == expected
    assert dump_and_load([value]) == [expected]


@pytest.mark.parametrize(
    "make_value",
    [generator, lambda: sys._getframe(), lambda: (lambda: 0), lambda: object()],
    ids=["generator", "frame", "function", "object"],
)
def test_runtime_objects_become_their_repr(dump_and_load, make_value):
    value = make_value()
    assert dump_and_load({"x": value}) == {"x": repr(value)}


def test_unhashable_type_does_not_break_the_conversion(dump_and_load):
    # Looking its type up fails; the container holding it shows as its repr.
    assert dump_and_load(OddType()) == "odd"
    assert dump_and_load([OddType()]) == "[odd]"


class Spy:
    """Logs every use but repr, which is all a conversion may do."""

    log = []
    __hash__ = object.__hash__

    def __repr__(self):
        return "spy"


def _spied(name):
    def method(self, *args, **kwargs):
        Spy.log.append(name)
        return 0

    return method


for _name in ("__len__", "__iter__", "__getitem__", "__bool__", "__str__", "__format__",
              "__index__", "__int__", "__float__", "__eq__", "keys", "items", "__getattr__"):
    setattr(Spy, _name, _spied(_name))


def test_nothing_but_repr_is_called_on_the_values(dump_and_load):
    spy = Spy()
    value = {spy: spy, "list": [spy], "tuple": (spy,)}
    Spy.log.clear()
    assert dump_and_load(value) == {"spy": "spy", "list": ["spy"], "tuple": ["spy"]}
    assert Spy.log == []


# --- containers that would misbehave -------------------------------------------------

def fail(*args, **kwargs):
    raise RuntimeError("overridden method called")


class HostileDict(dict):
    items = keys = values = __iter__ = __len__ = __getitem__ = fail


class HostileList(list):
    __iter__ = __len__ = __getitem__ = fail


class HostileSet(set):
    __iter__ = __len__ = fail


def test_container_subclasses_are_read_through_their_base(dump_and_load):
    value = [HostileDict(a=1), HostileList([1, 2]), HostileSet([3])]
    assert dump_and_load(value) == [{"a": 1}, [1, 2], [3]]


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


def test_whole_value_is_bounded(dump_and_load):
    rows = [[0] * MAX_ITEMS for _ in range(MAX_TOTAL_ITEMS // MAX_ITEMS + 5)]
    result = dump_and_load(rows)
    assert sum(row.count(0) for row in result) <= MAX_TOTAL_ITEMS
    assert result[-1] == [f"<{MAX_ITEMS} more items>"]


@pytest.mark.parametrize(
    "value, expected",
    [
        ("s" * (MAX_STR + 5), "s" * MAX_STR + "...<5 more characters>"),
        (b"b" * (MAX_BYTES + 5), repr(b"b" * MAX_BYTES) + "...<5 more bytes>"),
    ],
    ids=["str", "bytes"],
)
def test_long_text_is_cut_the_same_in_both(dump_and_load, value, expected):
    assert dump_and_load([value]) == [expected]


class Grower:
    """A repr that changes the container it sits in."""

    def __init__(self, container):
        self.container = container

    def __repr__(self):
        if isinstance(self.container, list):
            self.container.append(Grower(self.container))
        else:
            self.container[len(self.container)] = 0
        return "grower"


def test_list_growing_while_read_is_read_as_it_was(dump_and_load):
    value = []
    value.append(Grower(value))
    assert dump_and_load(value) == ["grower"]


def test_dict_changing_while_read_falls_back_to_its_repr(dump_and_load):
    value = {}
    value["g"] = Grower(value)
    value["after"] = 1
    result = dump_and_load({"outer": value})
    assert type(result["outer"]) is str
    assert result["outer"].startswith("{'g': grower")

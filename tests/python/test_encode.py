"""Host values encoded through the serializer module tavi.serialize."""

import sys
import types

import pytest


@pytest.fixture
def serializer(monkeypatch):
    """A stand-in tavi.serialize, so the tests do not depend on the host's."""
    module = types.ModuleType("tavi.serialize")
    if "tavi" not in sys.modules:
        package = types.ModuleType("tavi")
        package.__path__ = []
        monkeypatch.setitem(sys.modules, "tavi", package)
    monkeypatch.setattr(sys.modules["tavi"], "serialize", module, raising=False)
    monkeypatch.setitem(sys.modules, "tavi.serialize", module)
    return module


def returning(result):
    return lambda value: result


class Items:
    """A sequence that is neither bytes nor a list, read item by item."""

    def __init__(self, items, len_error=None, iter_error=None):
        self.items = items
        self.len_error = len_error
        self.iter_error = iter_error

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        if self.len_error:
            raise self.len_error
        return len(self.items)

    def __iter__(self):
        if self.iter_error:
            raise self.iter_error
        return iter(self.items)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingMidway(Items):
    def __iter__(self):
        yield 1
        raise LookupError("midway")


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "result, expected",
    [
        (b"", b""),
        (b"\x81\xa1a\x01", b"\x81\xa1a\x01"),
        (bytearray(b"\x81\xa1a\x01"), b"\x81\xa1a\x01"),
        (Bytes(b"\x00\xff"), b"\x00\xff"),
        ([1, 2, 255], b"\x01\x02\xff"),
        ((True, Index(0x7F)), b"\x01\x7f"),
        (Items([0, 200]), b"\x00\xc8"),
        (Items([3, 4], len_error=RuntimeError("no length")), b"\x03\x04"),
        (Items([5], len_error=OverflowError("too long")), b"\x05"),
    ],
)
def test_dump_msgpack_converts_sequences_of_bytes(testing_module, serializer, result, expected):
    serializer.dump_msgpack = returning(result)
    encoded = testing_module.dump_msgpack(object())
    assert type(encoded) is bytes
    assert encoded == expected


OUT_OF_RANGE = "^out of range integral type conversion attempted$"


@pytest.mark.parametrize(
    "result, error, match",
    [
        ([256], OverflowError, OUT_OF_RANGE),
        ([1, -1], OverflowError, OUT_OF_RANGE),
        (Items([Index(300)]), OverflowError, OUT_OF_RANGE),
        ([2**80], OverflowError, "too large"),
        ("\x81\xa1a\x01", TypeError, "'str' object cannot be converted"),
        (type("Text", (str,), {})("\x81"), TypeError, "'Text' object cannot be converted"),
        (None, TypeError, "'NoneType' object cannot be converted"),
        ({1: 2}, TypeError, "'dict' object cannot be converted"),
        (iter([1]), TypeError, "cannot be converted"),
        ([1, "2"], TypeError, "'str' object cannot be interpreted as an integer"),
        ([1.0], TypeError, "'float' object cannot be interpreted as an integer"),
        (Items([1], iter_error=ValueError("no iteration")), ValueError, "^no iteration$"),
        (FailingMidway([1, 2]), LookupError, "^midway$"),
    ],
)
def test_dump_msgpack_rejects(testing_module, serializer, result, error, match):
    serializer.dump_msgpack = returning(result)
    with pytest.raises(error, match=match):
        testing_module.dump_msgpack(object())


class Text(str):
    pass


@pytest.mark.parametrize(
    "result, expected",
    [
        ("{}", "{}"),
        (Text('{"a": 1}'), '{"a": 1}'),
        ('"caf\u00e9 \U0001f600"', '"caf\u00e9 \U0001f600"'),
    ],
)
def test_dump_json_returns_the_text(testing_module, serializer, result, expected):
    serializer.dump_json = returning(result)
    assert testing_module.dump_json(object()) == expected


@pytest.mark.parametrize(
    "result, error",
    [
        (b"{}", TypeError),
        (None, TypeError),
        ('"\ud800"', UnicodeEncodeError),
    ],
)
def test_dump_json_rejects(testing_module, serializer, result, error):
    serializer.dump_json = returning(result)
    with pytest.raises(error):
        testing_module.dump_json(object())


# Each function with a result it accepts.
FUNCTIONS = [("dump_json", "{}"), ("dump_msgpack", b"\x80")]


@pytest.mark.parametrize("function, result", FUNCTIONS)
def test_the_value_is_the_only_argument(testing_module, serializer, function, result):
    calls = []

    def serialize(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    setattr(serializer, function, serialize)
    value = object()
    getattr(testing_module, function)(value)
    assert len(calls) == 1
    (args, kwargs), = calls
    assert len(args) == 1 and args[0] is value
    assert kwargs == {}


@pytest.mark.parametrize("function, result", FUNCTIONS)
def test_a_replaced_function_takes_effect_at_the_next_call(testing_module, serializer, function, result):
    setattr(serializer, function, returning(result))
    assert getattr(testing_module, function)(None) == result
    setattr(serializer, function, returning(result * 2))
    assert getattr(testing_module, function)(None) == result * 2


@pytest.mark.parametrize("function, result", FUNCTIONS)
def test_a_replaced_module_takes_effect_at_the_next_call(testing_module, serializer, monkeypatch, function, result):
    setattr(serializer, function, returning(result))
    assert getattr(testing_module, function)(None) == result
    replacement = types.ModuleType("tavi.serialize")
    setattr(replacement, function, returning(result * 3))
    monkeypatch.setitem(sys.modules, "tavi.serialize", replacement)
    assert getattr(testing_module, function)(None) == result * 3


@pytest.mark.parametrize("function, result", FUNCTIONS)
def test_the_serializers_exception_propagates_unchanged(testing_module, serializer, function, result):
    error = ValueError("cannot serialize")

    def serialize(value):
        raise error

    setattr(serializer, function, serialize)
    with pytest.raises(ValueError) as raised:
        getattr(testing_module, function)(None)
    assert raised.value is error


@pytest.mark.parametrize("function, result", FUNCTIONS)
def test_a_missing_serializer_module_is_an_import_error(testing_module, serializer, monkeypatch, function, result):
    monkeypatch.setitem(sys.modules, "tavi.serialize", None)
    with pytest.raises(ModuleNotFoundError):
        getattr(testing_module, function)(None)


@pytest.mark.parametrize("function, result", FUNCTIONS)
def test_a_missing_serializer_function_is_an_attribute_error(testing_module, serializer, function, result):
    with pytest.raises(AttributeError, match=function):
        getattr(testing_module, function)(None)

"""Turn any value a traced program holds into one JSON or MessagePack value.

The profiler calls these functions for every recorded call and return, so
they must be quick on the usual small values, and must never raise, whatever
the program keeps in its locals.  A value is first copied into a tree of
plain types, which the C encoders of ``msgpack`` and ``json`` then write:

=====================  ==========================  ===========================
Python value           MessagePack                 JSON
=====================  ==========================  ===========================
None, bool             nil, bool                   null, true/false
int                    int; its digits as text     number
                       outside -2**63..2**64-1
float                  float (nan and inf too)     number; "nan", "inf" or
                                                   "-inf" as text
str                    str                         string
bytes, bytearray       bin                         text: the bytes' repr
list, tuple, set,      array                       array
frozenset
dict                   map                         object
anything else          text: its repr              text: its repr
=====================  ==========================  ===========================

Wherever either format falls back to text, the text is the same string in
both, so a trace reads the same in either.

* An int too long to print (see ``sys.set_int_max_str_digits``) becomes
  ``"<int of N bits>"``; an object whose ``repr`` fails or returns no str
  becomes ``"<unrepresentable Foo object>"``.
* Surrogates, which UTF-8 cannot hold, become U+FFFD.
* Dict keys that are not str become their text form; dicts keep their order.
* Subclasses of dict, list, tuple, set and frozenset are read through their
  base class, so an overridden ``items``, ``__iter__`` or ``__len__`` never
  runs.  Subclasses of the scalar types (enum members, for one) are shown by
  their repr.
* ``repr`` is the only method ever called on the program's objects.  A
  container that cannot be read (another thread changes it meanwhile) is
  shown by its repr as well.

Everything is bounded, so a huge value cannot stall the program (a slow
``__repr__`` still can: it has to run):

* a str longer than MAX_STR characters and a repr longer than MAX_REPR are
  cut, and end with ``"...<N more characters>"``; bytes longer than
  MAX_BYTES become the text of their first MAX_BYTES, ending with
  ``"...<N more bytes>"``, in both formats;
* a container shows at most MAX_ITEMS items, and a whole value at most
  MAX_TOTAL_ITEMS; a cut list ends with the item ``"<N more items>"``, a cut
  dict with the entry ``"...": "<N more items>"``;
* a container nested deeper than MAX_DEPTH becomes ``"<too deep>"``, and a
  container found inside itself becomes ``"<recursion>"``.
"""

import json
import math
import re
import threading
from itertools import islice

import msgpack

__all__ = ["dump_json", "dump_msgpack"]

MAX_STR = 10_000
MAX_BYTES = 10_000
MAX_REPR = 300
MAX_ITEMS = 100
MAX_TOTAL_ITEMS = 2_000
MAX_DEPTH = 12

RECURSION = "<recursion>"
TOO_DEEP = "<too deep>"
MORE_ITEMS_KEY = "..."

_NoneType = type(None)
_MSGPACK_INT_MIN = -(2**63)
_MSGPACK_INT_MAX = 2**64 - 1
# Fewer than 640 digits, the lowest limit sys.set_int_max_str_digits accepts.
_ALWAYS_PRINTABLE_BITS = 2_000
_SURROGATES = re.compile("[\ud800-\udfff]")


# --- text, the same for both formats ----------------------------------------------

def _str(value):
    if len(value) > MAX_STR:
        value = _cut(value, MAX_STR)
    if not value.isascii():
        value = _SURROGATES.sub("\ufffd", value)
    return value


def _cut(text, limit):
    return f"{text[:limit]}...<{len(text) - limit} more characters>"


def _text_form(value):
    """The bounded repr of ``value``; never raises."""
    try:
        text = repr(value)
    except Exception:
        return f"<unrepresentable {_type_name(value)} object>"
    if type(text) is not str:
        # A str subclass: take its characters without running its methods.
        text = str.__str__(text)
    if len(text) > MAX_REPR:
        text = _cut(text, MAX_REPR)
    return _str(text)


def _type_name(value):
    try:
        return type(value).__qualname__
    except Exception:  # a metaclass may make even this fail
        return "object"


def _key_text(key):
    return _str(key) if type(key) is str else _text_form(key)


def _int_text(value):
    try:
        return int.__repr__(value)
    except ValueError:
        return _unprintable_int(value)


def _unprintable_int(value):
    # More digits than sys.get_int_max_str_digits() allows.
    return f"<int of {value.bit_length()} bits>"


def _bytes_text(value):
    text = repr(bytes(value[:MAX_BYTES]))
    if len(value) > MAX_BYTES:
        text += f"...<{len(value) - MAX_BYTES} more bytes>"
    return text


def _more_items(count):
    return f"<{count} more items>"


# --- scalars the two formats treat differently ------------------------------------

def _msgpack_bytes(value):
    return bytes(value) if len(value) <= MAX_BYTES else _bytes_text(value)


def _msgpack_int(value):
    if _MSGPACK_INT_MIN <= value <= _MSGPACK_INT_MAX:
        return value
    return _int_text(value)


def _json_int(value):
    if value.bit_length() <= _ALWAYS_PRINTABLE_BITS:
        return value
    try:
        int.__repr__(value)  # as the encoder will
    except ValueError:
        return _unprintable_int(value)
    return value


def _json_float(value):
    return value if math.isfinite(value) else repr(value)


# --- the walk ---------------------------------------------------------------------

class _Walk:
    """One conversion: the item budget left and the containers being read.

    A subclass per format says which exact types its encoder takes as they
    are (``passthrough``) and which scalars need converting (``scalars``).
    """

    __slots__ = ("budget", "enclosing")
    passthrough = frozenset()
    scalars = {}

    def __init__(self):
        self.budget = MAX_TOTAL_ITEMS
        self.enclosing = {}  # id() of each container the walk is inside

    def plain(self, value, depth):
        # The try costs nothing until something fails: a container changed
        # by another thread, memory running out, a metaclass with a broken
        # __hash__.  Whatever it is, the value is still shown by its repr.
        try:
            kind = type(value)
            if kind in self.passthrough:
                return value
            scalar = self.scalars.get(kind)
            if scalar is not None:
                return scalar(value)
            if kind is dict or kind is list or kind is tuple or kind is set or kind is frozenset:
                return self.container(value, kind, depth)
            base = _container_base(kind)
            if base is not None:
                return self.container(value, base, depth)
        except Exception:
            pass
        return _text_form(value)

    def container(self, value, base, depth):
        # Subclasses are read through their base class only: their own
        # methods could do anything.
        if depth >= MAX_DEPTH:
            return TOO_DEEP
        key = id(value)
        if key in self.enclosing:
            return RECURSION
        size = len(value) if type(value) is base else base.__len__(value)
        taken = size if size <= MAX_ITEMS else MAX_ITEMS
        if taken > self.budget:
            taken = self.budget
        self.budget -= taken
        self.enclosing[key] = None
        try:
            if base is dict:
                out = self.entries(value, taken, depth + 1)
            else:
                out = self.items(value, base, taken, depth + 1)
        finally:
            del self.enclosing[key]
        if taken < size:
            if base is dict:
                out[MORE_ITEMS_KEY] = _more_items(size - taken)
            else:
                out.append(_more_items(size - taken))
        return out

    def entries(self, value, taken, depth):
        entries = dict.items(value)
        if taken < len(entries):
            entries = islice(entries, taken)
        passthrough, plain = self.passthrough, self.plain
        out = {}
        for key, item in entries:
            if type(key) is not str or len(key) > MAX_STR or not key.isascii():
                key = _key_text(key)
            out[key] = item if type(item) in passthrough else plain(item, depth)
        return out

    def items(self, value, base, taken, depth):
        if base is set or base is frozenset:
            items = islice(base.__iter__(value), taken)
        elif type(value) is base:
            # A copy: a list can grow while it is read (by another thread, by
            # a __repr__ called below), a copy cannot.
            items = value[:taken]
        else:
            items = base.__getitem__(value, slice(taken))
        passthrough, plain = self.passthrough, self.plain
        return [item if type(item) in passthrough else plain(item, depth) for item in items]


_CONTAINER_BASES = (dict, list, tuple, set, frozenset)


def _container_base(kind):
    """The built-in container type that ``kind`` derives from, or None."""
    if issubclass(kind, _CONTAINER_BASES):
        for base in _CONTAINER_BASES:
            if issubclass(kind, base):
                return base
    return None


_SIMPLE = frozenset((_NoneType, bool, int, float))


class _MsgpackWalk(_Walk):
    __slots__ = ()
    passthrough = _SIMPLE  # ints beyond 64 bits come back to the packer's default
    scalars = {str: _str, bytes: _msgpack_bytes, bytearray: _msgpack_bytes}


class _JsonWalk(_Walk):
    __slots__ = ()
    passthrough = _SIMPLE
    scalars = {str: _str, bytes: _bytes_text, bytearray: _bytes_text}


# The encoders raise ValueError for ints too long to print, and the JSON one
# for nan and inf as well.  Those are rare, so rather than checking every
# number, the walk is done again with these, which check.

class _CarefulMsgpackWalk(_MsgpackWalk):
    __slots__ = ()
    passthrough = frozenset((_NoneType, bool, float))
    scalars = {**_MsgpackWalk.scalars, int: _msgpack_int}


class _CarefulJsonWalk(_JsonWalk):
    __slots__ = ()
    passthrough = frozenset((_NoneType, bool))
    scalars = {**_JsonWalk.scalars, int: _json_int, float: _json_float}


def _tree(value, walk):
    """``value`` as a tree of plain types, skipping the walk for scalars."""
    # "is", not "in _SIMPLE": hashing the type could run a metaclass's code.
    kind = type(value)
    if kind is int or kind is _NoneType or kind is bool or kind is float:
        return value
    if kind is str:
        return _str(value)
    return walk().plain(value, 0)


# --- the encoders -----------------------------------------------------------------

# A Packer is not thread-safe and the profiler records from every thread, so
# each thread gets its own.  Packing a plain tree runs no Python code (the
# default is a C function), so a thread cannot re-enter its packer either.
_packers = threading.local()


def _pack(tree):
    try:
        packer = _packers.packer
    except AttributeError:
        packer = _packers.packer = msgpack.Packer(default=int.__repr__)
    return packer.pack(tree)


def _make_json_encoder():
    options = dict(ensure_ascii=False, allow_nan=False, check_circular=False,
                   separators=(",", ":"))
    c_make_encoder = getattr(json.encoder, "c_make_encoder", None)
    if c_make_encoder is None:
        return json.JSONEncoder(**options).encode
    # JSONEncoder.encode builds this C encoder anew on every call; building it
    # once halves the cost.  It keeps no state, so threads can share it.
    encoder = json.JSONEncoder(**options)
    iterencode = c_make_encoder(
        None, encoder.default, json.encoder.encode_basestring, encoder.indent,
        encoder.key_separator, encoder.item_separator, encoder.sort_keys,
        encoder.skipkeys, encoder.allow_nan,
    )
    return lambda tree: "".join(iterencode(tree, 0))


_encode_json = _make_json_encoder()


def dump_msgpack(value):
    """Return ``value`` as exactly one MessagePack value (a map for a dict)."""
    try:
        return _pack(_tree(value, _MsgpackWalk))
    except ValueError:
        return _pack(_CarefulMsgpackWalk().plain(value, 0))


def dump_json(value):
    """Return ``value`` as exactly one JSON value."""
    try:
        return _encode_json(_tree(value, _JsonWalk))
    except ValueError:
        return _encode_json(_CarefulJsonWalk().plain(value, 0))

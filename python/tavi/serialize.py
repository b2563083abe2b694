"""Turn any value a traced program holds into one JSON or MessagePack value,
without running any of the program's code.

The profiler calls these functions for every recorded call and return (the
arguments, the return value, the locals) and for the records of framework
hooks, so they must be quick on the usual small values and must never
raise.  Above all they must not change the program: a ``__repr__``, a
property or an ``__iter__`` of the program could run a database query, drain
an iterator or evaluate a lazy object.  So a value is read only through what
the interpreter keeps for it: its exact type, the C methods of the built-in
type it derives from, its instance ``__dict__`` and slots, and its type's own
dictionaries, read directly so that a metaclass cannot intercept them.  No
method of the program runs, not even a metaclass's ``__eq__`` or
``__hash__``: types are only ever compared by identity.

A value is copied into a tree of plain types, which the C encoders of
``msgpack`` and ``json`` then write.  The tree is the same for both formats
but where the table says otherwise, and wherever either format falls back
to text, the text is the same in both, so a trace reads the same in either:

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
frozenset, deque
dict                   map                         object
an object              map: its class and fields   the same
other values           text (below)                the same text
=====================  ==========================  ===========================

* Subclasses of str, int, float, bytes and bytearray are their base value
  (``str.__str__(v)``, ``int.__int__(v)``...); subclasses of dict, list,
  tuple, set, frozenset and deque are read through their base type, so an
  overridden ``items``, ``__iter__`` or ``__len__`` never runs.  Enum members
  and named tuples are the exceptions, below.
* An object is the map ``{"__class__": "module.Qualname", field: value, ...}``
  (no module for builtins).  Its fields are the entries of its instance
  ``__dict__`` in order (but "__class__"), then the slots and other member
  descriptors of the classes of its MRO, most derived class first, each in
  its class's order; unset ones, names already there and names of the form
  ``__name__`` are left out.  Dataclasses and attrs classes are objects like
  any other (their generated ``__repr__`` would repr every field).  A named
  tuple (a tuple subclass with a ``_fields`` tuple of str) is an object
  whose first fields are its named items.
* An exception is its repr, ``"KeyError('id')"``, when its class keeps
  ``BaseException.__repr__`` and its args are all None, bool, int, float,
  complex, str or bytes; otherwise an object of its "args" and the entries
  of its instance ``__dict__``.
* Enum members are the text ``"<Color.RED: 1>"`` (``"<Color: 3>"`` for a
  member without a name), classes ``"<class 'module.Qualname'>"``, modules
  ``"<module 'name'>"``, bound methods
  ``"<bound method Class.name of module.Class object>"``, slices
  ``"slice(1, None, None)"``, weak references ``"<weakref to TEXT>"`` (the
  text of their referent) or ``"<dead weakref>"``.
* These are their repr, which runs only code of the interpreter or of the
  standard library: complex, range, memoryview, ``object()``, Ellipsis,
  NotImplemented, functions, built-in functions and methods, method and
  attribute descriptors, code objects, frames, tracebacks, cells,
  generators, coroutines, async generators, weakref proxies, locks,
  datetime's date, time, datetime, timedelta and timezone, Decimal,
  Fraction, UUID, pathlib's paths, re's Pattern and Match, ipaddress's
  IPv4Address and IPv6Address, zoneinfo's ZoneInfo.  So are subclasses that
  keep that ``__repr__`` (for the ones written in Python, that also change
  nothing else of the base class).  A datetime or time whose tzinfo is not
  one of these shows ``tzinfo=<module.Qualname object>`` instead of its repr.
  A value whose repr would show an object of the program's in a field meant
  for a str (a str subclass as a timezone's name, a pattern, a generator's
  qualname) is an object instead.
* ``declare_safe_repr()`` and ``declare_form()`` add the host's own types,
  ``forget_declarations()`` drops them: see there.
* Where a text stands for a value (a dict key that is not a str, an enum's
  value, a slice's bounds), it is the repr of None, bool, int, float,
  complex, str, bytes, or a tuple or frozenset of those; the text of the
  values above; or, for anything else, ``"<module.Qualname object>"``.
* A value that cannot be read (something unexpected fails) is
  ``"<unrepresentable module.Qualname object>"``; the rest of its container
  is still recorded.
* Surrogates, which UTF-8 cannot hold, become U+FFFD, and an int too long
  to print (see ``sys.set_int_max_str_digits``) becomes ``"<int of N bits>"``.

Everything is bounded, so that no value can stall the program or fill the
trace:

* a str is cut after MAX_STR characters, and a text made for a value (a
  repr, an object's class) after MAX_REPR, ending with
  ``"...<N more characters>"`` (unless that ending would make it longer);
  bytes longer than MAX_BYTES become the text of their first MAX_BYTES,
  ending with ``"...<N more bytes>"``, in both formats;
* a container or object shows at most MAX_ITEMS items or fields, and a
  whole value at most MAX_TOTAL_ITEMS; a cut list ends with the item
  ``"<N more items>"``, a cut map with the entry ``"...": "<N more items>"``;
* a container or object nested deeper than MAX_DEPTH becomes
  ``"<too deep>"``, and one found inside itself ``"<recursion>"``;
* the whole value takes about MAX_VALUE_BYTES at most.  The count is an
  estimate of the encoded size: every item (a list item, a dict key or
  value, an object field or its name) counts ITEM_BYTES, a str adds its
  length in UTF-8 (a key of up to SHORT_KEY ASCII characters adds
  SHORT_KEY), bytes their length, a marker ("<recursion>"...) its length
  and 4.  Once it is spent, texts and bytes are cut to what is left and
  containers take no more items.  The MessagePack encoding then stays
  within MAX_VALUE_BYTES plus CUT_BYTES for the cut marker of each
  container still open and the ending of the text being cut:
  ``MAX_VALUE_BYTES + CUT_BYTES * (MAX_DEPTH + 2)`` in all.  So does JSON,
  but for what it writes longer than counted: escaped characters of a str,
  bytes (their repr, up to five times longer, unless cut) and numbers of
  more than 8 digits.  Ints beyond 64 bits count as other numbers, in both
  formats.

``dump_msgpack(value, max_bytes)`` and ``dump_json`` take a budget of the
value's own, at most MAX_VALUE_BYTES.  The profiler gives one to each value
of a call or return record: the two (the value returned, None for a call,
and the frame's locals) share MAX_RECORD_BYTES, the value taking half of it
at most and the locals what it left, so that a record of any frame, a
method's whose ``self`` holds much, or a generator's at each resume, stays
about that size.  Hooks' records take MAX_VALUE_BYTES.

``configure()`` changes these limits for the whole process.

``dump_msgpack`` and ``dump_json`` are native: ``tavi._tavi`` walks every
value itself, writing the encoding as it goes, byte for byte what the walk
below and the encoders make of it.  It reads the built-in types directly and
any other type as this module's form for it says (``_native_form``, asked
once per type), so that no Python code runs but what a form holds: a
declared form's ``to_plain``, a safe repr written in Python.  It reads the
limits again whenever the module's globals change, and leaves a whole value
to ``_dump_msgpack_in_python`` or ``_dump_json_in_python`` where it cannot
be sure to write what they would.  The profiler, finding these functions on
the module, has them write straight into its records.  Without
``tavi._tavi`` the module works alone, with the Python walk.
"""

import enum
import json
import math
import re
import sys
import threading
import types
import weakref
from collections import deque
from itertools import islice
from operator import length_hint

import msgpack

from tavi.failures import raised_by_signal_handler

__all__ = [
    "configure",
    "declare_form",
    "declare_safe_repr",
    "describe_exception",
    "dump_json",
    "dump_msgpack",
    "forget_declarations",
    "forget_forms",
    "take_values_cut",
    "RECIPE_CONSTANT",
    "RECIPE_GET",
    "RECIPE_IF_SET",
    "RECIPE_IS_NOT",
    "RECIPE_UNLESS",
    "RECIPE_UPDATE",
    "RECIPE_PAIRS",
    "RECIPE_LEADING_BYTES",
    "RECIPE_GET_OR_CLASS",
    "RECIPE_LOOKUP",
    "RECIPE_CHECK_CLASS",
]

MAX_STR = 10_000
MAX_BYTES = 10_000
MAX_REPR = 300
MAX_ITEMS = 100
MAX_TOTAL_ITEMS = 2_000
MAX_DEPTH = 12
MAX_VALUE_BYTES = 16_384
MAX_RECORD_BYTES = 2_048

ITEM_BYTES = 9  # the longest MessagePack number, or the header of any other item
SHORT_KEY = 16  # dict keys up to this long are counted with their entry
ENTRY_BYTES = 2 * ITEM_BYTES + SHORT_KEY
CUT_BYTES = 48  # the longest cut marker or text ending, as MessagePack or JSON

RECURSION = "<recursion>"
TOO_DEEP = "<too deep>"
MORE_ITEMS_KEY = "..."

_LIMITS = ("max_str", "max_bytes", "max_repr", "max_items", "max_total_items", "max_depth",
           "max_value_bytes", "max_record_bytes")


def configure(**limits):
    """Sets the limits named in lower case (``max_value_bytes=4096``...) for
    the whole process; returns the previous values of all of them, which a
    later call can restore: ``configure(**previous)``."""
    for name, value in limits.items():
        if name not in _LIMITS:
            raise TypeError(f"configure() got an unexpected keyword argument {name!r}")
        if type(value) is not int or value < 1:
            raise ValueError(f"{name} must be a positive int, not {value!r}")
    previous = {name: globals()[name.upper()] for name in _LIMITS}
    for name, value in limits.items():
        globals()[name.upper()] = value
    return previous


_NoneType = type(None)
_MSGPACK_INT_MIN = -(2**63)
_MSGPACK_INT_MAX = 2**64 - 1
# Fewer than 640 digits, the lowest limit sys.set_int_max_str_digits accepts.
_ALWAYS_PRINTABLE_BITS = 2_000
_SURROGATES = re.compile("[\ud800-\udfff]")


# --- reading types without running their code ----------------------------------
#
# Plain attribute access on a type goes through its metaclass, which may
# define __getattribute__ or turn __module__ into a property.  These read the
# interpreter's own fields instead.

_mro_of = type.__dict__["__mro__"].__get__
_dict_of = type.__dict__["__dict__"].__get__
_module_of = type.__dict__["__module__"].__get__
_qualname_of = type.__dict__["__qualname__"].__get__
_name_of = type.__dict__["__name__"].__get__


def _namespace(klass):
    """A copy of the class's dict with its str keys only.

    Looking a name up in the class's own dict could compare it with a key of
    the program's (type() accepts str subclasses as names); in this copy,
    only str compares with str.
    """
    return {name: item for name, item in _dict_of(klass).items() if type(name) is str}


class _Classes:
    """The classes of a type's MRO, each with its namespace, and their ids."""

    __slots__ = ("kind", "mro", "namespaces", "ids")

    def __init__(self, kind):
        self.kind = kind
        self.mro = _mro_of(kind)
        self.namespaces = [_namespace(klass) for klass in self.mro]
        self.ids = {id(klass) for klass in self.mro}

    def __contains__(self, klass):
        return id(klass) in self.ids

    def lookup(self, name):
        """What the type's attribute ``name`` resolves to, as it sits in a
        class dict (None if nothing does)."""
        for namespace in self.namespaces:
            if name in namespace:
                return namespace[name]
        return None

    def before(self, klass):
        """The namespaces of the classes that come before ``klass`` in the MRO."""
        for candidate, namespace in zip(self.mro, self.namespaces):
            if candidate is klass:
                return
            yield namespace


def _plain_str(value):
    """``value`` as an exact str if it is a str or of a subclass, else None."""
    kind = type(value)
    if kind is str:
        return value
    return str.__str__(value) if issubclass(kind, str) else None


_class_names = {}  # id(class) -> (weak reference to the class, its name)


def _class_name(klass):
    """"module.Qualname", "Qualname" for builtins; read once per class."""
    entry = _class_names.get(id(klass))
    if entry is not None and entry[0]() is klass:
        return entry[1]
    qualname = _plain_str(_qualname_of(klass)) or "?"
    module = _plain_str(_module_of(klass))
    name = qualname if module is None or module == "builtins" else f"{module}.{qualname}"
    try:
        reference = weakref.ref(klass)
    except TypeError:
        return name
    if len(_class_names) >= _MAX_CACHED_FORMS:
        _class_names.clear()
        _forget_native_forms()
    _class_names[id(klass)] = (reference, name)
    return name


def _short_text(kind):
    return f"<{_class_name(kind)} object>"


def _unrepresentable(kind):
    try:
        return f"<unrepresentable {_class_name(kind)} object>"
    except Exception:
        return "<unrepresentable object>"


# --- texts ------------------------------------------------------------------------

def _cut(text, limit):
    """``text`` cut after ``limit`` characters, unless the ending would make it longer."""
    more = len(text) - limit
    ending = f"...<{more} more characters>"
    return text if more <= len(ending) else text[:limit] + ending


def _bounded(text):
    """A text made for a value, as a str of MAX_REPR characters at most."""
    if type(text) is not str:
        # A str subclass: its characters, without running its methods.
        text = str.__str__(text)
    return text if len(text) <= MAX_REPR else _cut(text, MAX_REPR)


def _int_text(value):
    try:
        return int.__repr__(value)
    except ValueError:
        return _unprintable_int(value)


def _unprintable_int(value):
    # More digits than sys.get_int_max_str_digits() allows.
    return f"<int of {int.bit_length(value)} bits>"


def _more_items(count):
    return f"<{count} more items>"


def _utf8_prefix(text, limit):
    """The longest start of ``text`` that takes ``limit`` bytes at most in
    UTF-8, surrogates replaced, and how many bytes it takes."""
    if text.isascii():
        prefix = text[:limit]
        return prefix, len(prefix)
    encoded = _SURROGATES.sub("\ufffd", text[:limit]).encode()
    if len(encoded) > limit:
        encoded = encoded[:limit]
    return encoded.decode(errors="ignore"), len(encoded)


def _bytes_text(value, size, limit):
    """The repr of as many of the first MAX_BYTES bytes of ``value`` as fit
    in ``limit`` bytes of JSON, ending with how many bytes are left out."""
    taken = min(size, MAX_BYTES, limit)
    text = repr(bytes(value[:taken]))
    while _json_size(text) > limit and taken:
        # Escapes take up to 5 bytes a byte: shrink until the repr fits.
        taken = max(taken * limit // _json_size(text) - 1, 0)
        text = repr(bytes(value[:taken]))
    return text if taken == size else f"{text}...<{size - taken} more bytes>"


def _json_size(ascii_text):
    # JSON escapes a backslash and a double quote with a backslash.
    return len(ascii_text) + ascii_text.count("\\") + ascii_text.count('"')


def _is_scalar(kind):
    return (kind is int or kind is str or kind is float or kind is bool or kind is _NoneType
            or kind is bytes or kind is complex)


def _text(value):
    """The text standing for ``value`` (a dict key, an enum's value); never raises."""
    kind = type(value)
    try:
        if kind is int:
            return _int_text(value)
        if _is_scalar(kind):
            return _bounded(repr(value))
        if kind is tuple or kind is frozenset:
            return _bounded(repr(value)) if _all_scalars(value) else _short_text(kind)
        return _form_of(kind).text(value)
    except Exception as error:
        if raised_by_signal_handler(error):
            raise
        return _unrepresentable(kind)


def _all_scalars(items):
    return len(items) <= MAX_ITEMS and all(_is_scalar(type(item)) for item in items)


# --- how each type is shown ------------------------------------------------------------
#
# A _Form per type says how its values become a tree (``tree``) and a text
# (``text``).  It is found once per type and cached by id(); a weak reference
# to the type guards each entry, so that a dead class, or a new one at the
# same address, is never mistaken for it.  The forms hold what they need of
# the type, read once: its name, its __repr__, where its fields are.

# What _native_form tells the native walk of a type: a tuple of one of these
# and what that form holds, ``layout`` being the tuple of _Layout.native().
_SHOWN_BY_PYTHON = 0  # (): the value is left to this module's walk
_SHOWN_AS_OBJECT = 1  # (layout)
_SHOWN_AS_EXCEPTION = 2  # (layout, plain_repr)
_SHOWN_BY_REPR = 3  # (build, layout)
_SHOWN_AS_TEXT = 4  # (build)
_SHOWN_AS_ENUM = 5  # (qualname, dict_descriptor)
_SHOWN_AS_CLASS = 6  # ()
_SHOWN_AS_METHOD = 7  # ()
_SHOWN_AS_BASE_VALUE = 8  # (base)
_SHOWN_AS_CONTAINER = 9  # (base)
_SHOWN_AS_DECLARED = 10  # (to_plain, layout, recipe or None)


def _forget_native_forms():
    """Replaced by the native walk's own, when there is one."""


class _Form:
    __slots__ = ()

    def text(self, value):
        return _short_text(type(value))

    def native(self):
        """How the native walk shows the form's values: see _native_form."""
        return (_SHOWN_BY_PYTHON,)


class _TextForm(_Form):
    """Values shown by a text: ``build(value)``."""

    __slots__ = ("build", "shown")

    def __init__(self, build, shown=None):
        self.build = build
        self.shown = shown or (_SHOWN_AS_TEXT, build)

    def tree(self, walk, value, depth):
        return walk.text(self.text(value))

    def text(self, value):
        return _bounded(self.build(value))

    def native(self):
        return self.shown


class _SafeReprForm(_Form):
    """Values shown by their repr, ``build(value)``; an object where that is
    None (a value holding the program's object where a str belongs)."""

    __slots__ = ("build", "layout")

    def __init__(self, build, layout):
        self.build = build
        self.layout = layout

    def tree(self, walk, value, depth):
        text = self.build(value)
        if text is None:
            return walk.object_form(value, self.layout, depth)
        return walk.text(_bounded(text))

    def text(self, value):
        text = self.build(value)
        return _short_text(type(value)) if text is None else _bounded(text)

    def native(self):
        return (_SHOWN_BY_REPR, self.build, self.layout.native())


class _BaseValueForm(_Form):
    """Subclasses of str, int, float and bytes: their base value, ``convert(value)``."""

    __slots__ = ("convert", "base")

    def __init__(self, convert, base):
        self.convert = convert
        self.base = base

    def native(self):
        return (_SHOWN_AS_BASE_VALUE, self.base)

    def tree(self, walk, value, depth):
        return walk.tree(self.convert(value), depth)

    def text(self, value):
        return _text(self.convert(value))


class _ContainerForm(_Form):
    """Subclasses of the containers, read through their base type."""

    __slots__ = ("base",)

    def __init__(self, base):
        self.base = base

    def tree(self, walk, value, depth):
        if self.base is dict:
            return walk.mapping(value, depth)
        return walk.sequence(value, self.base, depth)

    def native(self):
        return (_SHOWN_AS_CONTAINER, self.base)


class _ObjectForm(_Form):
    __slots__ = ("layout",)

    def __init__(self, layout):
        self.layout = layout

    def tree(self, walk, value, depth):
        return walk.object_form(value, self.layout, depth)

    def native(self):
        return (_SHOWN_AS_OBJECT, self.layout.native())


_exception_args = BaseException.__dict__["args"].__get__
_exception_repr = BaseException.__dict__["__repr__"]


class _ExceptionForm(_Form):
    """Exceptions: their repr while it only formats plain args, else an object."""

    __slots__ = ("layout", "plain_repr")

    def __init__(self, layout, plain_repr):
        self.layout = layout
        self.plain_repr = plain_repr

    def tree(self, walk, value, depth):
        text = self.repr_text(value)
        if text is not None:
            return walk.text(text)
        return walk.object_form(value, self.layout, depth, ("args", _exception_args(value)))

    def text(self, value):
        return self.repr_text(value) or _short_text(type(value))

    def native(self):
        return (_SHOWN_AS_EXCEPTION, self.layout.native(), self.plain_repr)

    def repr_text(self, value):
        if not self.plain_repr:
            return None
        args = _exception_args(value)
        if not all(_is_scalar(type(arg)) for arg in args):
            return None
        try:
            return _bounded(_exception_repr(value))
        except ValueError:  # an int too long to print
            return None


def describe_exception(exception):
    """The class name of an exception and its message, for the record of a
    frame that raised it.

    The message is what ``str()`` gives, cut to ``MAX_STR`` characters, when
    the exception's class formats its args the built-in way and those are
    plain scalars; otherwise (a ``__str__`` of the program's, an arg that
    is an object) it is None: no code of the program runs.
    """
    kind = type(exception)
    name = _class_name(kind)
    to_text = _builtin_exception_str(kind)
    if to_text is None or not all(_is_scalar(type(arg)) for arg in _exception_args(exception)):
        return name, None
    if to_text is _os_error_str and not all(
        _is_scalar(type(read(exception))) for read in _os_error_fields
    ):
        return name, None
    try:
        text = to_text(exception)
    except ValueError:  # an int too long to print
        return name, None
    return name, text if len(text) <= MAX_STR else _cut(text, MAX_STR)


_os_error_str = OSError.__dict__["__str__"]
_os_error_fields = [OSError.__dict__[field].__get__ for field in ("filename", "filename2", "strerror")]
_safe_exception_strs = (BaseException.__dict__["__str__"], KeyError.__dict__["__str__"], _os_error_str)


def _builtin_exception_str(kind):
    """The class's __str__ when it is one of the interpreter's that only
    formats args (and OSError's fields), else None."""
    for klass in _mro_of(kind):
        method = _dict_of(klass).get("__str__")
        if method is not None:
            return method if any(method is safe for safe in _safe_exception_strs) else None
    return None


class _DeclaredForm(_Form):
    """A type the host gave a form with declare_form()."""

    __slots__ = ("to_plain", "layout", "kind", "recipe_of")

    def __init__(self, to_plain, layout, kind, recipe_of):
        self.to_plain = to_plain
        self.layout = layout
        self.kind = kind
        self.recipe_of = recipe_of

    def tree(self, walk, value, depth):
        return walk.declared(value, self.to_plain, self.layout, depth)

    def native(self):
        return (_SHOWN_AS_DECLARED, self.to_plain, self.layout.native(), self.recipe())

    def recipe(self):
        """The host's recipe for the type, or None (see declare_form)."""
        if self.recipe_of is None:
            return None
        try:
            recipe = self.recipe_of(self.kind)
        except Exception as error:
            if raised_by_signal_handler(error):
                raise
            return None
        return recipe if type(recipe) is tuple else None


class _Layout:
    """Where the instances of one type keep their fields.

    ``dict_descriptor`` is the descriptor the type machinery made for
    ``__dict__`` (None without one) and ``read_dict`` its ``__get__``,
    ``member_descriptors`` the names and descriptors of the slots and other
    member descriptors and ``members`` their names and ``__get__``,
    ``tuple_fields`` the names of a named tuple's items.
    """

    __slots__ = ("class_name", "dict_descriptor", "read_dict", "member_descriptors", "members",
                 "tuple_fields")

    def __init__(self, classes, with_members=True):
        self.class_name = _bounded(_class_name(classes.kind))
        self.dict_descriptor = _dict_descriptor(classes)
        self.read_dict = None if self.dict_descriptor is None else self.dict_descriptor.__get__
        self.member_descriptors = _member_descriptors(classes) if with_members else ()
        self.members = tuple((name, descriptor.__get__) for name, descriptor in self.member_descriptors)
        self.tuple_fields = _tuple_fields(classes)

    def native(self):
        return (self.class_name, self.dict_descriptor, self.member_descriptors, self.tuple_fields)

    def fields(self, value, limit):
        """Up to about ``limit`` (name, value) pairs of the fields, and how many there are.

        An instance dict entry "__class__" is among them: the walk drops it.
        """
        instance_dict = None if self.read_dict is None else self.read_dict(value)
        if type(instance_dict) is dict:
            total = len(instance_dict)
            entries = dict.items(instance_dict)
            pairs = list(entries) if total <= limit else list(islice(entries, limit))
        else:
            total, pairs = 0, []
        if self.tuple_fields:
            items = tuple.__getitem__(value, slice(limit))
            pairs[:0] = zip(self.tuple_fields, items)
            total += min(tuple.__len__(value), len(self.tuple_fields))
        if self.members:
            names = {name for name, _ in pairs if type(name) is str}
            for name, read in self.members:
                if name not in names:
                    try:
                        pairs.append((name, read(value)))
                    except AttributeError:  # an unset slot
                        continue
                    names.add(name)
                    total += 1
        return pairs, total


def _dict_descriptor(classes):
    descriptor = classes.lookup("__dict__")
    kind = type(descriptor)
    if kind is types.GetSetDescriptorType or kind is types.MemberDescriptorType:
        return descriptor
    return None


def _member_descriptors(classes):
    return tuple(
        (name, item)
        for namespace in classes.namespaces
        for name, item in namespace.items()
        if type(item) is types.MemberDescriptorType and not _is_dunder(name)
    )


def _is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def _tuple_fields(classes):
    if tuple not in classes:
        return ()
    fields = classes.lookup("_fields")
    if type(fields) is tuple and all(type(name) is str for name in fields):
        return fields
    return ()


# --- the cache of forms -------------------------------------------------------------

_MAX_CACHED_FORMS = 4_096
_forms = {}  # id(type) -> (weak reference to the type, its _Form)


def _form_of(kind):
    entry = _forms.get(id(kind))
    if entry is not None and entry[0]() is kind:
        return entry[1]
    form = _new_form(_Classes(kind))
    try:
        reference = weakref.ref(kind)
    except TypeError:
        return form
    if len(_forms) >= _MAX_CACHED_FORMS:
        _clear_forms()
    _forms[id(kind)] = (reference, form)
    return form


def _clear_forms():
    _forms.clear()
    _forget_native_forms()


def forget_forms():
    """Drops the forms worked out for the types met so far; each is worked
    out again when its next value is recorded.

    A form reads fields through its type's own descriptors, which hold the
    type, and so, through its methods, the globals of the module it comes
    from: a cached form keeps these alive, whatever its weak reference.
    """
    _clear_forms()


def _new_form(classes):
    form = _declared_form(classes)
    if form is not None:
        return form
    build = _safe_repr(classes, _declared_reprs)
    if build is not None:
        return _SafeReprForm(build, _Layout(classes))
    if enum.Enum in classes:
        return _enum_form(classes)
    for base, convert in _SCALAR_BASES:
        if base in classes:
            return _BaseValueForm(convert, base)
    if BaseException in classes:
        plain_repr = classes.lookup("__repr__") is _exception_repr
        return _ExceptionForm(_Layout(classes, with_members=False), plain_repr)
    for base, build, shown in _TEXT_FORMS:
        if base in classes:
            return _TextForm(build, shown)
    build = _safe_repr(classes, _stdlib_safe_reprs())
    if build is not None:
        return _SafeReprForm(build, _Layout(classes))
    if not _tuple_fields(classes):
        for base in _CONTAINER_BASES:
            if base in classes:
                return _ContainerForm(base)
    return _ObjectForm(_Layout(classes))


def _copy_of(base):
    return lambda value: base.__getitem__(value, slice(None))


_SCALAR_BASES = (
    (str, str.__str__),
    (int, int.__int__),
    (float, float.__float__),
    (bytes, _copy_of(bytes)),
    (bytearray, _copy_of(bytearray)),
)
_CONTAINER_BASES = (dict, list, tuple, set, frozenset, deque)


# --- texts the serializer builds -------------------------------------------------------

def _enum_form(classes):
    qualname = _plain_str(_qualname_of(classes.kind)) or "?"
    descriptor = _dict_descriptor(classes)
    read_dict = None if descriptor is None else descriptor.__get__

    def build(member):
        fields = None if read_dict is None else read_dict(member)
        if type(fields) is not dict:
            fields = {}
        name = dict.get(fields, "_name_")
        value = _text(dict.get(fields, "_value_"))
        if name is None:
            return f"<{qualname}: {value}>"
        return f"<{qualname}.{_plain_str(name) or _text(name)}: {value}>"

    return _TextForm(build, (_SHOWN_AS_ENUM, qualname, descriptor))


def _class_text(klass):
    return f"<class '{_class_name(klass)}'>"


_module_dict = types.ModuleType.__dict__["__dict__"].__get__


def _module_text(module):
    name = _plain_str(dict.get(_module_dict(module) or {}, "__name__"))
    return f"<module '{name or '?'}'>"


_method_function = types.MethodType.__dict__["__func__"].__get__
_method_self = types.MethodType.__dict__["__self__"].__get__
_function_qualname = types.FunctionType.__dict__["__qualname__"].__get__


def _method_text(method):
    function = _method_function(method)
    if type(function) is types.FunctionType:
        name = _plain_str(_function_qualname(function))
    else:
        name = _text(function)
    owner = _method_self(method)
    if issubclass(type(owner), type):  # a class method
        return f"<bound method {name} of {_class_text(owner)}>"
    return f"<bound method {name} of {_class_name(type(owner))} object>"


def _slice_text(value):
    return f"slice({_text(value.start)}, {_text(value.stop)}, {_text(value.step)})"


def _weakref_text(reference):
    referent = weakref.ref.__call__(reference)
    return "<dead weakref>" if referent is None else f"<weakref to {_text(referent)}>"


_TEXT_FORMS = (
    (type, _class_text, (_SHOWN_AS_CLASS,)),
    (types.ModuleType, _module_text, None),
    (types.MethodType, _method_text, (_SHOWN_AS_METHOD,)),
    (slice, _slice_text, None),
    (weakref.ref, _weakref_text, None),
)


# --- safe reprs -------------------------------------------------------------------------
#
# A type's repr is called only when the type is listed here (or declared by
# the host), and then through the __repr__ found for it when its form was
# made, not through its current slot.  A subclass counts when it resolves
# __repr__ to the same function as the listed type; for a type written in
# Python, only when it also leaves alone every other name of the type (its
# repr calls its __str__, reads private fields and self.__class__).
#
# Each entry is (type, make_build): make_build(repr_function) returns the
# build function of its _SafeReprForm.  Most reprs are in C and format only
# numbers, addresses, the names of types and str fields copied as
# characters.  Those that show a field with %R or %S run the methods of that
# field's type, which the program may have made a str subclass of its own:
# they are checked value by value.

def _as_is(repr_function):
    return repr_function


def _when(check):
    """The repr of the values that pass ``check``, for the others None."""
    def make_build(repr_function):
        return lambda value: repr_function(value) if check(value) else None
    return make_build


def _str_in(read):
    return _when(lambda value: type(read(value)) is str)


_frame_code = types.FrameType.__dict__["f_code"].__get__
_code_name = types.CodeType.__dict__["co_name"].__get__
_code_filename = types.CodeType.__dict__["co_filename"].__get__


def _frame_names_are_str(frame):
    code = _frame_code(frame)
    return type(_code_name(code)) is str and type(_code_filename(code)) is str


def _builtin_safe_reprs():
    yield object, _as_is  # exactly object(); its subclasses are objects
    yield complex, _as_is  # two floats
    yield range, _as_is  # exact ints (the constructor made them so)
    yield memoryview, _as_is  # an address
    yield type(Ellipsis), _as_is
    yield type(NotImplemented), _as_is
    yield types.FunctionType, _as_is  # its qualname's characters and an address
    yield types.BuiltinFunctionType, _as_is  # C names, the name of __self__'s type
    yield types.MethodWrapperType, _as_is  # the same
    for kind in (types.WrapperDescriptorType, types.MethodDescriptorType,
                 types.ClassMethodDescriptorType, types.GetSetDescriptorType,
                 types.MemberDescriptorType):
        yield kind, _as_is  # the attribute's name and its type's name
    yield types.CodeType, _as_is  # its name and file, copied as characters
    yield types.TracebackType, _as_is  # object.__repr__
    yield types.CellType, _as_is  # the name of its content's type
    yield weakref.ProxyType, _as_is  # the name of its referent's type
    yield weakref.CallableProxyType, _as_is
    yield type(threading.Lock()), _as_is  # its state, owner and count
    yield type(threading.RLock()), _as_is
    # The name and file with %R and %S; the generators' qualname with %S.
    yield types.FrameType, _when(_frame_names_are_str)
    for kind in (types.GeneratorType, types.CoroutineType, types.AsyncGeneratorType):
        yield kind, _str_in(kind.__dict__["__qualname__"].__get__)


def _datetime_safe_reprs(datetime):
    yield datetime.date, _as_is  # its type's name and numbers
    yield datetime.timedelta, _as_is
    # Its offset could be a timedelta subclass, its name a str subclass.
    offset, name = datetime.timezone.utcoffset, datetime.timezone.tzname
    yield datetime.timezone, _when(lambda zone: type(offset(zone, None)) is datetime.timedelta
                                   and type(name(zone, None)) is str)
    # Their tzinfo with %R.
    yield datetime.datetime, _tzinfo_checked(datetime.datetime, _DATETIME_FIELDS)
    yield datetime.time, _tzinfo_checked(datetime.time, _TIME_FIELDS)


_DATETIME_FIELDS = ("year", "month", "day", "hour", "minute", "second", "microsecond")
_TIME_FIELDS = ("hour", "minute", "second", "microsecond")


def _tzinfo_checked(kind, field_names):
    """The repr of a datetime or time, with a short text for a tzinfo whose repr is not safe."""
    classes = _Classes(kind)
    read_tzinfo = classes.lookup("tzinfo").__get__
    read_fold = classes.lookup("fold").__get__
    readers = [classes.lookup(name).__get__ for name in field_names]
    exact_name = _class_name(kind)

    def make_build(repr_function):
        def build(value):
            tzinfo = read_tzinfo(value)
            if tzinfo is None or _has_safe_repr(tzinfo):
                return repr_function(value)
            # The repr of a copy without the tzinfo, of the exact type (whose
            # constructor is the interpreter's), under the value's type name.
            copy = kind(*[read(value) for read in readers], fold=read_fold(value))
            fields = repr_function(copy)[len(exact_name):-1]
            name = exact_name if type(value) is kind else _plain_str(_name_of(type(value)))
            return f"{name}{fields}, tzinfo={_short_text(type(tzinfo))})"
        return build

    return make_build


def _has_safe_repr(value):
    form = _form_of(type(value))
    return type(form) is _SafeReprForm and form.build(value) is not None


def _decimal_safe_reprs(decimal):
    if type(decimal.Decimal.__dict__["__repr__"]) is not types.FunctionType:
        yield decimal.Decimal, _as_is  # its digits


def _re_safe_reprs(re_module):
    # The pattern with %R; a match copies what it shows out as exact str or bytes.
    read_pattern = re_module.Pattern.__dict__["pattern"].__get__
    yield re_module.Pattern, _when(lambda pattern: type(read_pattern(pattern)) in (str, bytes))
    yield re_module.Match, _as_is


def _zoneinfo_safe_reprs(zoneinfo):
    # The key with %R (the C type's; without it the module falls back to Python).
    key = zoneinfo.ZoneInfo.__dict__.get("key")
    if type(key) is types.MemberDescriptorType:
        yield zoneinfo.ZoneInfo, _when(lambda zone: key.__get__(zone) is None
                                       or type(key.__get__(zone)) is str)


def _python_safe_reprs(*names):
    # Written in Python; they format their own private fields.
    def safe_reprs(module):
        for name in names:
            yield getattr(module, name), _as_is
    return safe_reprs


_STDLIB_SAFE_REPRS = {
    "datetime": _datetime_safe_reprs,
    "decimal": _decimal_safe_reprs,
    "re": _re_safe_reprs,
    "zoneinfo": _zoneinfo_safe_reprs,
    "fractions": _python_safe_reprs("Fraction"),
    "uuid": _python_safe_reprs("UUID"),
    "ipaddress": _python_safe_reprs("IPv4Address", "IPv6Address"),
    "pathlib": _python_safe_reprs("PurePath", "PurePosixPath", "PureWindowsPath",
                                  "Path", "PosixPath", "WindowsPath"),
}

# id(type) -> (type, make_build); completed as the modules above get imported
# (a value of one of their types means its module is imported).
_safe_reprs = {id(kind): (kind, make_build) for kind, make_build in _builtin_safe_reprs()}
_safe_repr_modules = set()


def _stdlib_safe_reprs():
    for name, safe_reprs in _STDLIB_SAFE_REPRS.items():
        module = sys.modules.get(name)
        if module is not None and name not in _safe_repr_modules:
            for kind, make_build in safe_reprs(module):
                _safe_reprs[id(kind)] = (kind, make_build)
            _safe_repr_modules.add(name)
    return _safe_reprs


def _safe_repr(classes, table):
    """The build function of a type whose repr ``table`` lists as safe, or None.

    The first listed class of the MRO decides, if the type still resolves
    __repr__ to that class's.
    """
    resolved = classes.lookup("__repr__")
    for klass in classes.mro:
        entry = table.get(id(klass))
        if entry is None:
            continue
        listed, make_build = entry
        if klass is object and classes.kind is not object:
            return None
        if _Classes(listed).lookup("__repr__") is not resolved:
            return None
        if type(resolved) is types.FunctionType and table is not _declared_reprs:
            if not _keeps_base_intact(classes, listed):
                return None
        return make_build(resolved)
    return None


# Names that hold no behaviour a repr could use; some are set in every class
# by the interpreter, abc or copyreg.
_INERT_NAMES = frozenset((
    "__module__", "__qualname__", "__doc__", "__slots__", "__weakref__", "__dict__",
    "__firstlineno__", "__static_attributes__", "__annotations__", "__orig_bases__",
    "__parameters__", "__type_params__", "__match_args__", "__slotnames__", "_abc_impl",
    "__abstractmethods__",
))


def _keeps_base_intact(classes, base):
    """Whether the classes of the MRO before ``base`` define nothing ``base``
    (or object) defines, nor __getattr__, nor a __dict__ that ``base``'s
    instances do not have, and the metaclass is ``base``'s."""
    if type(classes.kind) is not type(base):
        return False
    base_classes = _Classes(base)
    taken = (set().union(*base_classes.namespaces) - _INERT_NAMES) | {"__getattr__"}
    base_has_dict = base_classes.lookup("__dict__") is not None
    for namespace in classes.before(base):
        if not taken.isdisjoint(namespace) or ("__dict__" in namespace and not base_has_dict):
            return False
    return True


# --- the host's declarations --------------------------------------------------------------

_declared_reprs = {}  # id(type) -> (type, make_build)
_declared_forms = {}  # id(type) -> (type, to_plain, recipe)


def declare_safe_repr(*kinds):
    """Shows values of these types by their (bounded) repr.

    Only for types whose ``__repr__`` runs no code of the traced program.
    It is called as the type resolves it when its first value is recorded,
    for values of the type and of subclasses that keep that ``__repr__``.
    Declarations hold for the whole process, until ``forget_declarations()``.
    """
    for kind in kinds:
        _check_type(kind)
    global _declared_reprs
    _declared_reprs = {**_declared_reprs, **{id(kind): (kind, _as_is) for kind in kinds}}
    _clear_forms()


def declare_form(kind, to_plain, recipe=None):
    """Shows values of ``kind`` and its subclasses as ``to_plain(value)``.

    ``to_plain`` is host code, trusted to run no code of the traced program
    (to read fields, say, and not to call methods); what it returns is
    walked like any value, within the same bounds.  If it raises, the value
    is shown as an object.  A later declaration for the same type replaces
    this one; the most derived declared class of a value's MRO counts.

    ``recipe(type)``, when given, says how to build the same plain value
    for values of that exact type without running Python code: a tuple of
    the RECIPE_... steps below, or None.  It is asked once per type, by the
    native walk only.  The native walk follows it wherever every read it
    makes finds what the steps expect, and calls ``to_plain`` where one does
    not; ``to_plain`` stays the definition of the form, which the recipe
    must build the same.
    """
    _check_type(kind)
    if not callable(to_plain):
        raise TypeError(f"to_plain must be callable, not {type(to_plain).__name__}")
    if recipe is not None and not callable(recipe):
        raise TypeError(f"recipe must be callable, not {type(recipe).__name__}")
    global _declared_forms
    _declared_forms = {**_declared_forms, id(kind): (kind, to_plain, recipe)}
    _clear_forms()


# The steps of a declared form's recipe.  Each adds to the plain dict being
# built (first an empty one) what it reads along a PATH: a tuple whose first
# item is a key of the value's instance dict, and whose next items read on
# from what the one before found, a str as a key of that exact dict, a
# 1-tuple (name,) as a key of that object's instance dict.  A path is
# MISSING where a key is not there; anything else it meets but an exact
# dict where it reads on (None too) leaves the value to to_plain.
RECIPE_CONSTANT = 0  # (step, key, value): plain[key] = value
RECIPE_GET = 1  # (step, key, path, default): plain[key] = what path finds, or default where missing
RECIPE_IF_SET = 2  # (step, key, path): plain[key] = what path finds, unless missing
RECIPE_IS_NOT = 3  # (step, key, path, sentinel): plain[key] = (what path finds, sentinel if missing) is not sentinel
RECIPE_UNLESS = 4  # (step, key, path, sentinel): plain[key] = what path finds, unless missing or sentinel
RECIPE_UPDATE = 5  # (step, path): plain.update(the exact dict path finds), unless missing
# (step, key, path): plain[key] = {name: item for name, item in (the exact
# dict path finds, {} if missing).values()}, each value an exact tuple of
# an exact str and an item
RECIPE_PAIRS = 6
# (step, key, path, limit): when path finds an exact list, plain[key] = its
# leading items that are exact bytes, joined, cut to limit bytes
RECIPE_LEADING_BYTES = 7
# (step, key, name): plain[key] = the instance dict's name or, where it is
# missing, the first name in the dicts of the classes of the value's MRO
# (None in none)
RECIPE_GET_OR_CLASS = 8
# (step, key, path, table): plain[key] = table[id(what path finds)][1], when
# its [0] is what path finds; table is an exact dict the host fills
RECIPE_LOOKUP = 9
# (step, name, field, expected): the first entry name in the dicts of the
# classes of the value's MRO, an object that is no descriptor, holds in its
# instance dict the field `expected` itself; the recipe was made for it
RECIPE_CHECK_CLASS = 10


def forget_declarations():
    """Drops every declaration made with declare_safe_repr() and declare_form()."""
    global _declared_reprs, _declared_forms
    _declared_reprs, _declared_forms = {}, {}
    _clear_forms()


def _check_type(kind):
    if not issubclass(type(kind), type):
        raise TypeError(f"expected a class, not {type(kind).__name__}")


def _declared_form(classes):
    for klass in classes.mro:
        entry = _declared_forms.get(id(klass))
        if entry is not None:
            return _DeclaredForm(entry[1], _Layout(classes), classes.kind, entry[2])
    return None


# --- the walk -------------------------------------------------------------------------------

class _Walk:
    """One conversion: what is left of the budgets, and the containers being read.

    A subclass per format says how bytes are written (``binary``); the
    careful ones, how numbers are (``number``).
    """

    __slots__ = ("items_left", "bytes_left", "enclosing", "cut")
    numbers_as_they_are = True

    def __init__(self, max_bytes):
        self.items_left = MAX_TOTAL_ITEMS
        self.bytes_left = max_bytes
        self.enclosing = set()  # id() of each container and object the walk is inside
        self.cut = False  # whether the walk cut something off the value

    def tree(self, value, depth):
        """``value`` as a tree of plain types; never raises.

        Every check of the value is in here, so that whatever fails shows
        as this value only, not as its whole container.
        """
        kind = type(value)
        try:
            if kind is dict:
                return self.mapping(value, depth)
            if kind is list or kind is tuple or kind is set or kind is frozenset:
                return self.sequence(value, kind, depth)
            if kind is str:
                return self.text(value)
            if kind is int or kind is float or kind is bool or kind is _NoneType:
                return self.number(value)
            if kind is bytes or kind is bytearray:
                return self.binary(value, kind)
            return _form_of(kind).tree(self, value, depth)
        except Exception as error:
            if raised_by_signal_handler(error):
                raise
            return self.text(_unrepresentable(kind))

    def number(self, value):
        return value

    # --- text and bytes, within the budget

    def text(self, value):
        """A str, cut to MAX_STR characters and to the bytes left."""
        size = len(value)
        if size <= MAX_STR and size <= self.bytes_left and value.isascii():
            self.bytes_left -= size
            return value
        return self.cut_text(value)

    def cut_text(self, value):
        left = max(self.bytes_left, 0)
        kept, size = _utf8_prefix(value[:min(MAX_STR, left)], left)
        more = len(value) - len(kept)
        ending = f"...<{more} more characters>" if more else ""
        if more and more <= len(ending):
            whole, whole_size = _utf8_prefix(value, 4 * len(value))
            if whole_size - size <= len(ending):  # cut, it would only grow
                kept, size, ending = whole, whole_size, ""
        if ending:
            self.cut = True
        self.bytes_left -= size
        return kept + ending

    def binary_text(self, value, size):
        text = _bytes_text(value, size, max(self.bytes_left, 0))
        if text.endswith(" more bytes>"):
            self.cut = True
        self.bytes_left -= _json_size(text)
        return text

    # --- containers and objects

    def marker(self, text):
        """A text of the walk's own (too deep, recursion, more items), counted
        with its quotes and separators: a container can hold many."""
        if text is not RECURSION:
            self.cut = True
        self.bytes_left -= len(text) + 4
        return text

    def allowance(self, size, item_bytes):
        """How many of ``size`` items to take, counted against the budgets."""
        # Comparisons, not min(): this runs for every container.
        taken = size if size < MAX_ITEMS else MAX_ITEMS
        if taken > self.items_left:
            taken = self.items_left
        if taken * item_bytes > self.bytes_left:
            taken = self.bytes_left // item_bytes if self.bytes_left > 0 else 0
        self.items_left -= taken
        self.bytes_left -= taken * item_bytes
        return taken

    # The loops below keep the byte budget in a local while they can: they
    # take numbers and short ASCII str as they are (as text() would), and
    # call tree() for anything else.  Only then is the container entered in
    # ``enclosing``: a container of scalars cannot hold itself.

    def sequence(self, value, base, depth):
        """The items of a list, tuple, set, frozenset or deque, or of a subclass."""
        if depth >= MAX_DEPTH:
            return self.marker(TOO_DEEP)
        ident = id(value)
        if ident in self.enclosing:
            return self.marker(RECURSION)
        exact = type(value) is base
        size = len(value) if exact else base.__len__(value)
        taken = self.allowance(size, ITEM_BYTES)
        # A copy: the container can change while its items are walked (by
        # another thread); a copy cannot.  Taking it runs C code only.
        if base is list or base is tuple:
            items = value[:taken] if exact else base.__getitem__(value, slice(taken))
        else:
            items = list(islice(base.__iter__(value), taken))
        out = []
        append = out.append
        numbers_as_they_are = self.numbers_as_they_are
        left = self.bytes_left
        inside = False
        try:
            for item in items:
                kind = type(item)
                if numbers_as_they_are and (kind is int or kind is float or kind is _NoneType
                                            or kind is bool):
                    append(item)  # counted with the container
                elif kind is str and (length := len(item)) <= MAX_STR and length <= left and item.isascii():
                    left -= length
                    append(item)
                else:
                    if not inside:
                        self.enclosing.add(ident)
                        inside = True
                    self.bytes_left = left
                    append(self.tree(item, depth + 1))
                    left = self.bytes_left
                    if left <= 0:
                        break
        finally:
            if inside:
                self.enclosing.discard(ident)
        self.bytes_left = left
        if len(out) < size:
            out.append(self.marker(_more_items(size - len(out))))
        return out

    def mapping(self, value, depth):
        """The entries of a dict, or of a subclass."""
        if depth >= MAX_DEPTH:
            return self.marker(TOO_DEEP)
        ident = id(value)
        if ident in self.enclosing:
            return self.marker(RECURSION)
        size = len(value) if type(value) is dict else dict.__len__(value)
        taken = self.allowance(size, ENTRY_BYTES)
        entries = dict.items(value)
        entries = list(entries) if taken == size else list(islice(entries, taken))
        out = {}
        count = self.entries(ident, entries, out, depth + 1)
        if count < size:
            out[MORE_ITEMS_KEY] = self.marker(_more_items(size - count))
        return out

    def entries(self, ident, entries, out, depth):
        """Adds the (key, value) pairs of the container ``ident`` to the map
        ``out``; returns how many it added."""
        count = len(entries)
        short_key = SHORT_KEY if SHORT_KEY < MAX_STR else MAX_STR
        numbers_as_they_are = self.numbers_as_they_are
        left = self.bytes_left
        inside = False
        try:
            for key, item in (entries := iter(entries)):
                if not (type(key) is str and len(key) <= short_key and key.isascii()):
                    self.bytes_left = left
                    key = self.key(key)
                    left = self.bytes_left
                kind = type(item)
                if numbers_as_they_are and (kind is int or kind is float or kind is _NoneType
                                            or kind is bool):
                    out[key] = item
                elif kind is str and (length := len(item)) <= MAX_STR and length <= left and item.isascii():
                    left -= length
                    out[key] = item
                else:
                    if not inside:
                        self.enclosing.add(ident)
                        inside = True
                    self.bytes_left = left
                    out[key] = self.tree(item, depth)
                    left = self.bytes_left
                    if left <= 0:
                        count -= length_hint(entries)
                        break
        finally:
            if inside:
                self.enclosing.discard(ident)
        self.bytes_left = left
        return count

    def key(self, key):
        """The text of a dict key; never raises."""
        kind = type(key)
        try:
            if kind is int:  # the common case after str
                key = _int_text(key)
            elif kind is not str:
                form = _form_of(kind)
                key = form.convert(key) if type(form) is _BaseValueForm else key
                if type(key) is not str:
                    key = _text(key)
            return self.text(key)
        except Exception as error:
            if raised_by_signal_handler(error):
                raise
            return self.text(_unrepresentable(kind))

    def object_form(self, value, layout, depth, first_field=None):
        """``{"__class__": ..., field: value, ...}``."""
        if depth >= MAX_DEPTH:
            return self.marker(TOO_DEEP)
        ident = id(value)
        if ident in self.enclosing:
            return self.marker(RECURSION)
        self.bytes_left -= ENTRY_BYTES
        class_name = self.text(layout.class_name)
        pairs, total = layout.fields(value, MAX_ITEMS)
        if first_field is not None:
            pairs.insert(0, first_field)
            total += 1
        taken = self.allowance(total, ENTRY_BYTES)
        out = {"__class__": class_name}
        count = self.entries(ident, pairs[:taken] if taken < len(pairs) else pairs, out, depth + 1)
        if out["__class__"] is not class_name:
            # A field of that name (in the instance dict) took its place.
            out["__class__"] = class_name
            total -= 1
            count -= 1
        if count < total:
            out[MORE_ITEMS_KEY] = self.marker(_more_items(total - count))
        return out

    def declared(self, value, to_plain, layout, depth):
        """What the host's ``to_plain(value)`` returns, walked one level deeper."""
        if depth >= MAX_DEPTH:
            return self.marker(TOO_DEEP)
        ident = id(value)
        if ident in self.enclosing:
            return self.marker(RECURSION)
        try:
            plain = to_plain(value)
        except Exception as error:
            if raised_by_signal_handler(error):
                raise
            return self.object_form(value, layout, depth)
        self.enclosing.add(ident)
        try:
            return self.tree(plain, depth + 1)
        finally:
            self.enclosing.discard(ident)


class _MsgpackWalk(_Walk):
    __slots__ = ()

    def binary(self, value, base):
        size = base.__len__(value)
        if size <= MAX_BYTES and size <= self.bytes_left:
            self.bytes_left -= size
            return value if type(value) is bytes else bytes(value)
        return self.binary_text(value, size)


class _JsonWalk(_Walk):
    __slots__ = ()

    def binary(self, value, base):
        size = base.__len__(value)
        if size <= MAX_BYTES and size <= self.bytes_left:
            self.bytes_left -= size  # the repr is longer: see the module's docstring
            return repr(value if type(value) is bytes else bytes(value))
        return self.binary_text(value, size)


# The encoders raise ValueError for ints too long to print, and the JSON one
# for nan and inf as well.  Those are rare, so rather than checking every
# number, the walk is done again with these, which check.

class _CarefulMsgpackWalk(_MsgpackWalk):
    __slots__ = ()
    numbers_as_they_are = False

    def number(self, value):
        if type(value) is int and not _MSGPACK_INT_MIN <= value <= _MSGPACK_INT_MAX:
            return self.text(_int_text(value))
        return value


class _CarefulJsonWalk(_JsonWalk):
    __slots__ = ()
    numbers_as_they_are = False

    def number(self, value):
        if type(value) is int and int.bit_length(value) > _ALWAYS_PRINTABLE_BITS:
            try:
                int.__repr__(value)  # as the encoder will
            except ValueError:
                return self.text(_unprintable_int(value))
        elif type(value) is float and not math.isfinite(value):
            return repr(value)
        return value


def _tree(value, walk, max_bytes):
    """``value`` as a tree of plain types, skipping the walk for scalars;
    and whether the walk cut something off it."""
    kind = type(value)
    if kind is int or kind is _NoneType or kind is bool or kind is float:
        return value, False
    if kind is str and len(value) <= MAX_STR and len(value) <= max_bytes and value.isascii():
        return value, False
    walking = walk(max_bytes)
    return walking.tree(value, 0), walking.cut


# One item per value the Python walk cut: appending is atomic, whatever
# thread records.
_values_cut = []


def _take_native_values_cut():
    """Replaced by the native walk's own, when there is one."""
    return 0


def take_values_cut():
    """How many recorded values were cut to keep within the limits (a text,
    bytes or a container made shorter, a nesting too deep) since the last
    call, by either walk."""
    taken = len(_values_cut)
    del _values_cut[:taken]
    return taken + _take_native_values_cut()


def _value_budget(max_bytes):
    if max_bytes is None:
        return MAX_VALUE_BYTES
    if type(max_bytes) is not int:
        raise TypeError(f"max_bytes must be an int or None, not {type(max_bytes).__name__}")
    return min(max(max_bytes, 0), MAX_VALUE_BYTES)


def _encoded(encode, value, walk, careful_walk, max_bytes):
    max_bytes = _value_budget(max_bytes)
    try:
        tree, cut = _tree(value, walk, max_bytes)
        encoded = encode(tree)
    except ValueError:
        walking = careful_walk(max_bytes)
        encoded = encode(walking.tree(value, 0))
        cut = walking.cut
    if cut:
        _values_cut.append(None)
    return encoded


# --- the encoders -------------------------------------------------------------------------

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


def _dump_msgpack_in_python(value, max_bytes=None):
    """Return ``value`` as exactly one MessagePack value (a map for a dict),
    within ``max_bytes`` (at most MAX_VALUE_BYTES, the default)."""
    return _encoded(_pack, value, _MsgpackWalk, _CarefulMsgpackWalk, max_bytes)


def _dump_json_in_python(value, max_bytes=None):
    """Return ``value`` as exactly one JSON value, within ``max_bytes`` (at
    most MAX_VALUE_BYTES, the default)."""
    return _encoded(_encode_json, value, _JsonWalk, _CarefulJsonWalk, max_bytes)


# --- the native encoders ----------------------------------------------------------------
#
# tavi._tavi walks values itself, as the walk above would, and writes their
# encoding as it goes.  What it knows of a type it asks this module once,
# through _native_form(kind) and _class_name(kind), and keeps until
# _forget_native_forms() (called wherever this module drops the forms and
# names it worked out); it reads nothing else of the module but its limits.

def _native_form(kind):
    """How the native walk shows values of ``kind``: a tuple, _SHOWN_...
    first, then what that form holds (see _Form.native)."""
    return _form_of(kind).native()


try:
    from tavi._tavi import _native_serializers
except ImportError:  # the module alone, as the definition of the format
    dump_msgpack, dump_json = _dump_msgpack_in_python, _dump_json_in_python
else:
    dump_msgpack, dump_json, _forget_native_forms, _take_native_values_cut = _native_serializers(
        sys.modules[__name__])

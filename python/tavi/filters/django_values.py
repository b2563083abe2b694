"""How Django's own values are recorded: readable, and without a query.

tavi.serialize records any object by its class and instance fields, running
none of the program's code. Django's values read poorly that way (a query
set is its Query object and caches; a model instance carries its ``_state``)
and some must not be touched at all: evaluating a query set, reading a
deferred field or a relation that is not cached, or a lazy object, runs SQL
or the program's code. ``declare()`` gives them forms of their own, built
from what the objects already hold:

=======================  ====================================================
Value                    Recorded as
=======================  ====================================================
model instance           ``{"__class__": "app.models.Book", "pk": 3, ...}``:
                         the primary key and the loaded fields by attribute
                         name (``author_id``, never a deferred field), then
                         the related objects and prefetched query sets that
                         are cached already
query set                ``{"__class__": ..., "model": "app.Book",
                         "evaluated": False}``; once evaluated, its rows
                         as ``"rows"``.  Its SQL is not compiled: custom
                         expressions and lookups are the program's code
lazy object              ``{"__class__": ..., "evaluated": False}``; once
(``request.user``)       evaluated, ``"value"``: what it wraps
request                  method, path, query string, the GET and POST data
                         and the user when Django has already read them
response                 status code, headers, and the content unless it is
                         streamed (a streamed body is never consumed)
form                     whether it is bound, its data, and its errors and
                         cleaned data once validated
=======================  ====================================================

Everything is read from instance dictionaries and the model's ``_meta``,
never through an attribute of the value itself.

Each form comes with a recipe (see ``tavi.serialize.declare_form``) that
builds the same record in the native walk, without running Python code;
the functions here stay what the records are, and run wherever a value
holds what the recipe does not expect.
"""

import sys

__all__ = ["declare"]

_declared = False


def declare():
    """Declares the forms with tavi.serialize, once; Django must be imported."""
    global _declared
    if _declared or "django" not in sys.modules:
        return
    from django.db.models import Model
    from django.db.models.query import QuerySet
    from django.forms import BaseForm
    from django.http import HttpRequest, HttpResponseBase
    from django.utils.functional import LazyObject

    import tavi.serialize

    for kind, to_plain, recipe in [
        (Model, _model, _model_recipe),
        (QuerySet, _query_set, _query_set_recipe),
        (LazyObject, _lazy_object, _lazy_object_recipe),
        (HttpRequest, _request, _request_recipe),
        (HttpResponseBase, _response, _response_recipe),
        (BaseForm, _form, _form_recipe),
    ]:
        tavi.serialize.declare_form(kind, to_plain, recipe)
    _declared = True


_getattribute = object.__getattribute__


def _state(value):
    """The instance dict, read past any __getattr__/__getattribute__ of the class."""
    return _getattribute(value, "__dict__")


def _class_attribute(kind, name):
    """A plain class attribute, looked up in the class dicts (no descriptor runs)."""
    for klass in kind.__mro__:
        if name in vars(klass):
            return vars(klass)[name]
    return None


def _class_name(value):
    return _class_name_of(type(value))


def _class_name_of(kind):
    return f"{kind.__module__}.{kind.__qualname__}"


# id(model) -> (model, "app.Model"), for the query sets' recipe, which reads
# a query set's model here; to_plain fills it.
_labels = {}


def _model_label(model):
    meta = model._meta
    label = f"{meta.app_label}.{meta.object_name}"
    if len(_labels) >= _MAX_MODELS:
        _labels.clear()
    _labels[id(model)] = (model, label)
    return label


# The attribute names of each model's concrete fields, but "__class__" and
# "pk", which the record holds already, with the tuple of fields they were
# read from: Django makes that tuple anew whenever the model's fields
# change. Models made on the fly (in tests) are forgotten past a bound.
_attnames = {}
_MAX_MODELS = 4096
_MISSING = object()
_RECORD_KEYS = ("__class__", "pk")


def _concrete_attnames(meta):
    fields = meta.concrete_fields
    known = _attnames.get(meta)
    if known is None or known[0] is not fields:
        if len(_attnames) >= _MAX_MODELS:
            _attnames.clear()
        names = dict.fromkeys(field.attname for field in fields)
        known = _attnames[meta] = (fields, tuple(name for name in names if name not in _RECORD_KEYS))
    return known[1]


def _model(instance):
    state = _state(instance)
    meta = type(instance)._meta
    plain = {"__class__": _class_name(instance), "pk": state.get(meta.pk.attname)}
    for name in _concrete_attnames(meta):
        value = state.get(name, _MISSING)
        if value is not _MISSING:
            plain[name] = value
    model_state = state.get("_state")
    if model_state is not None:
        cached = _state(model_state).get("fields_cache", _MISSING)
        if cached is not _MISSING:
            plain.update(cached)
    prefetched = state.get("_prefetched_objects_cache", _MISSING)
    if prefetched is not _MISSING:
        plain.update(prefetched)
    return plain


def _query_set(query_set):
    state = _state(query_set)
    rows = state.get("_result_cache")
    plain = {"__class__": _class_name(query_set), "model": _model_label(state["model"]),
             "evaluated": rows is not None}
    if rows is not None:
        plain["rows"] = rows
    return plain


def _lazy_object(lazy):
    from django.utils.functional import empty

    wrapped = _state(lazy).get("_wrapped", empty)
    plain = {"__class__": _class_name(lazy), "evaluated": wrapped is not empty}
    if wrapped is not empty:
        plain["value"] = wrapped
    return plain


def _request(request):
    state = _state(request)
    meta = state.get("META") or {}
    plain = {
        "__class__": _class_name(request),
        "method": state.get("method"),
        "path": state.get("path"),
        "query_string": meta.get("QUERY_STRING", ""),
    }
    # GET is worked out on first use, POST by reading the body: only what
    # Django has read already.
    for name, key in (("GET", "GET"), ("POST", "_post"), ("user", "user")):
        if key in state:
            plain[name] = state[key]
    return plain


def _response(response):
    state = _state(response)
    headers = _state(state["headers"]).get("_store", {}) if "headers" in state else {}
    plain = {
        "__class__": _class_name(response),
        "status_code": state.get("status_code", _class_attribute(type(response), "status_code")),
        "headers": {name: value for name, value in headers.values()},
    }
    container = state.get("_container")
    if type(container) is list:
        plain["content"] = _leading_bytes(container)
    return plain


_CONTENT_LIMIT = 16_384


def _leading_bytes(chunks, limit=_CONTENT_LIMIT):
    """The first bytes of the content, at most ``limit`` (the serializer cuts them shorter)."""
    kept, size = [], 0
    for chunk in chunks:
        if type(chunk) is not bytes or size >= limit:
            break
        kept.append(chunk[: limit - size])
        size += len(kept[-1])
    return b"".join(kept)


def _form(form):
    state = _state(form)
    plain = {"__class__": _class_name(form), "is_bound": state.get("is_bound"),
             "data": state.get("data")}
    if state.get("_errors") is not None:
        plain["errors"] = state["_errors"]
    if "cleaned_data" in state:
        plain["cleaned_data"] = state["cleaned_data"]
    return plain


# --- the recipes: the forms above, as steps the native walk follows -----------------

def _steps():
    import tavi.serialize as steps

    return steps


def _model_recipe(kind):
    steps = _steps()
    meta = _class_attribute(kind, "_meta")
    if meta is None or hasattr(type(meta), "__get__"):
        return None
    fields = meta.concrete_fields
    attnames = _concrete_attnames(meta)
    return (
        (steps.RECIPE_CHECK_CLASS, "_meta", "concrete_fields", fields),
        (steps.RECIPE_CONSTANT, "__class__", _class_name_of(kind)),
        (steps.RECIPE_GET, "pk", (meta.pk.attname,), None),
        *((steps.RECIPE_IF_SET, name, (name,)) for name in attnames),
        (steps.RECIPE_UPDATE, ("_state", ("fields_cache",))),
        (steps.RECIPE_UPDATE, ("_prefetched_objects_cache",)),
    )


def _query_set_recipe(kind):
    steps = _steps()
    return (
        (steps.RECIPE_CONSTANT, "__class__", _class_name_of(kind)),
        (steps.RECIPE_LOOKUP, "model", ("model",), _labels),
        (steps.RECIPE_IS_NOT, "evaluated", ("_result_cache",), None),
        (steps.RECIPE_UNLESS, "rows", ("_result_cache",), None),
    )


def _lazy_object_recipe(kind):
    from django.utils.functional import empty

    steps = _steps()
    return (
        (steps.RECIPE_CONSTANT, "__class__", _class_name_of(kind)),
        (steps.RECIPE_IS_NOT, "evaluated", ("_wrapped",), empty),
        (steps.RECIPE_UNLESS, "value", ("_wrapped",), empty),
    )


def _request_recipe(kind):
    steps = _steps()
    return (
        (steps.RECIPE_CONSTANT, "__class__", _class_name_of(kind)),
        (steps.RECIPE_GET, "method", ("method",), None),
        (steps.RECIPE_GET, "path", ("path",), None),
        (steps.RECIPE_GET, "query_string", ("META", "QUERY_STRING"), ""),
        (steps.RECIPE_IF_SET, "GET", ("GET",)),
        (steps.RECIPE_IF_SET, "POST", ("_post",)),
        (steps.RECIPE_IF_SET, "user", ("user",)),
    )


def _response_recipe(kind):
    steps = _steps()
    return (
        (steps.RECIPE_CONSTANT, "__class__", _class_name_of(kind)),
        (steps.RECIPE_GET_OR_CLASS, "status_code", "status_code"),
        (steps.RECIPE_PAIRS, "headers", ("headers", ("_store",))),
        (steps.RECIPE_LEADING_BYTES, "content", ("_container",), _CONTENT_LIMIT),
    )


def _form_recipe(kind):
    steps = _steps()
    return (
        (steps.RECIPE_CONSTANT, "__class__", _class_name_of(kind)),
        (steps.RECIPE_GET, "is_bound", ("is_bound",), None),
        (steps.RECIPE_GET, "data", ("data",), None),
        (steps.RECIPE_UNLESS, "errors", ("_errors",), None),
        (steps.RECIPE_IF_SET, "cleaned_data", ("cleaned_data",)),
    )

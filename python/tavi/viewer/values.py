"""Recorded values as the browser shows them.

A value becomes a small tree of lists that JSON carries exactly, whatever it
holds: ["none"], ["bool", "True"], ["int", "12345678901234567890"] (as text,
which a JavaScript number would round), ["float", "nan"], ["str", text],
["list", [items]], ["dict", [[key, item], ...]] and, for an object recorded
as its class and fields, ["object", class name, [[field, item], ...]].
Anything else is ["other", its repr]. The browser shows every part as text.
"""

import math


def tree(value):
    if value is None:
        return ["none"]
    if value is True or value is False:
        return ["bool", repr(value)]
    if isinstance(value, int):
        return ["int", str(value)]
    if isinstance(value, float):
        return ["float", repr(value)]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, (list, tuple)):
        return ["list", [tree(item) for item in value]]
    if isinstance(value, dict):
        if next(iter(value), None) == "__class__":
            return ["object", str(value["__class__"]),
                    [[str(key), tree(item)] for key, item in value.items() if key != "__class__"]]
        return ["dict", [[tree(key), tree(item)] for key, item in value.items()]]
    return ["other", repr(value)]


def plain(value):
    """A value as JSON carries it to the browser unchanged, for the few
    recorded values a summary holds (a request's path, a command line):
    what JSON or a JavaScript number cannot hold exactly becomes text."""
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return value if abs(value) <= 2**53 else str(value)
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {str(key): plain(item) for key, item in value.items()}
    if value is None or isinstance(value, (str, bool)):
        return value
    return repr(value)


def finite(number):
    """A number for JSON (which has no NaN or infinity), or None."""
    if isinstance(number, bool) or not isinstance(number, (int, float)):
        return None
    return number if math.isfinite(number) else None


def text(value):
    """A short one-line text of a recorded value for a list entry; the
    details panel shows the whole value."""
    if isinstance(value, str):
        return value
    return "" if value is None else repr(value)

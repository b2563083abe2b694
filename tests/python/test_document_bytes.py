"""A whole trace document, byte for byte: what the native writers produce is
the reference encoding of what the document holds, keys in their order.

The reference is msgpack's packer (each item in its smallest form, every
float a float 64) and compact JSON (no whitespace, non-ASCII text as it is).
Every kind of entry a frame record can hold comes up in the program below:
texts that need escapes, a missing qualname, call sites with and without a
line, a generator's resumed frames, another thread's records, hook records.
"""

import threading

import msgpack
import pytest

from recording_support import (
    RECORD_KEYS,
    compact_json,
    decode,
    define,
    processors_with,
    tracer,  # noqa: F401  (fixture)
    storage,  # noqa: F401  (fixture)
    without_lines,
)

HERE = __file__


def quoted(text):
    return f'"{text}"\\\n\t\x01\x7f é ☃ \U0001f600'


def counter(limit):
    for n in range(limit):
        yield n


def lineless_caller(callee, value):
    return callee(value)


lineless_caller.__code__ = without_lines(lineless_caller.__code__)

def define_without_module(source, name):
    """Globals without __name__: a null qualname."""
    namespace = {}
    exec(compile(source, HERE, "exec"), namespace)
    return namespace[name]


nameless = define_without_module("def nameless(x):\n    return [x, None, True, 1.5, -7]\n", "nameless")


def ünïcode_näme(value):
    big = 2 ** 63 + 5
    return {"value": value, "quoted": quoted(value), "big": big, "floats": [0.1, -0.0, 1e300]}


def worker():
    ünïcode_näme("worker")


def program():
    ünïcode_näme("main")
    list(counter(3))
    lineless_caller(nameless, 4)
    thread = threading.Thread(target=worker, name="wörker \"1\"")
    thread.start()
    thread.join()
    request_handler()("request")


def request_handler():
    """A get_response in a file named like the host's middleware: hook 0."""
    return define("def get_response(request):\n    return request\n", "/srv/app/tavi/middleware.py", "get_response")


def hook_record(frame, event, arg, call_frames):
    if event == "call":
        return {"type": "request", "path": quoted("/shop/"), "size": 12, "share": 0.25}
    return None


def ascii_program():
    """A document all in ASCII, which the JSON save copies as it is."""
    lineless_caller(nameless, 4)
    list(counter(2))


def reference_encoding(document, use_msgpack):
    if use_msgpack:
        return msgpack.packb(document)
    return compact_json(document)


@pytest.mark.parametrize("use_msgpack", [True, False], ids=["msgpack", "json"])
def test_a_document_is_the_reference_encoding_of_what_it_holds(tracer, storage, use_msgpack):
    trace = tracer(include=[HERE], threading=True, use_msgpack=use_msgpack,
                   processors=processors_with(hook_record))
    trace.run(program)
    document = trace.save()
    payload = storage.document

    assert payload == reference_encoding(document, use_msgpack)
    assert use_msgpack or not payload.isascii()
    # The program gave the document every kind of entry the check is about.
    main_records = document["frames_of_interest"]
    frames = [record for record in main_records if record.get("type") == "frame"]
    [thread_records] = document["frames"].values()
    assert all(list(record) == RECORD_KEYS for record in frames + thread_records)
    assert {record["qualname"] for record in frames} >= {None, f"{__name__}.ünïcode_näme"}
    sites = [record["user_code_call_site"] for record in frames if record["event"] == "call"]
    assert None in sites
    assert {type(site["line_number"]) for site in sites if site} == {int, type(None)}
    assert [record["co_name"] for record in frames].count("counter") == 8  # 4 resumes, 4 returns
    assert {record["thread"] for record in thread_records} == {'wörker "1"'}
    assert [record["type"] for record in main_records].count("request") == 1


@pytest.mark.parametrize("use_msgpack", [True, False], ids=["msgpack", "json"])
def test_an_ascii_document_is_the_reference_encoding_of_what_it_holds(tracer, storage, use_msgpack,
                                                                      monkeypatch):
    monkeypatch.setattr("sys.argv", ["program", "--plain"])
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(ascii_program)
    document = trace.save()
    payload = storage.document

    assert payload == reference_encoding(document, use_msgpack)
    assert use_msgpack or payload.isascii()
    assert [record["co_name"] for record in document["frames_of_interest"]].count("counter") == 6

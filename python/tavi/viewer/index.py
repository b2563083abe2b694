"""A compact index of one trace's calls, for answering the viewer's questions
without going through the records again.

Built once per trace from walk(), one pass per thread. Each call (a frame,
or a framework event that brackets others, such as a request or an SQL
statement) and each single event (a log call, an exception) becomes a node,
numbered in the order it opened, so that a node's subtree is the run of
nodes that follows it. A node keeps only what the timeline and the tree need
(its times, depth, label and where its records are); the records themselves
are read again, one at a time, with Trace.record_at.

An index is kept once built (see dumped() and loaded()): the viewer stores
it in the trace's database, so that the first view of a trace in a later
server reads it rather than the trace's records.

Nodes at one depth of one thread never overlap, so each depth's starts and
stops are both sorted: a time window is found by bisection, and runs of
calls too short to see are merged into one bar with a jump of a bisection
each, so that an answer costs about one entry per pixel per depth however
many calls the window holds.
"""

import sys
from array import array
from bisect import bisect_left
from dataclasses import dataclass, field, fields

import msgpack
import zstandard

from tavi.db import CHUNK_BYTES
from tavi.reader import _DECODE_ERRORS, MAIN, DocumentError, Position
from tavi.viewer.sql import SqlLedger
from tavi.walk import Node, location, seconds, walk

try:
    from tavi._tavi import _IndexBuilder
except ImportError:
    _IndexBuilder = None  # the Python builder does it all
# Its arrays are of 32-bit ints, which array's "I" and "i" are everywhere
# CPython runs but not by any rule.
if array("I").itemsize != 4 or array("i").itemsize != 4:
    _IndexBuilder = None

# Node flags.
RAISED = 1  # an exception ended the call
OPEN = 2  # still running when the trace was saved
NO_CALL = 4  # its call was not recorded (running when recording began)
EVENT = 8  # a single record (a log call, an exception), not a call

NO_POSITION = -1


class Strings:
    """Labels, kinds and SQL texts, each kept once per trace."""

    def __init__(self):
        self._ids = {}
        self.texts = []

    def id(self, text):
        number = self._ids.get(text)
        if number is None:
            number = self._ids[text] = len(self.texts)
            self.texts.append(text)
        return number

    def __getitem__(self, number):
        return self.texts[number]


@dataclass
class ThreadIndex:
    key: object  # "main" or the thread's native id
    name: str | None = None  # from its first frame record
    native_id: int | None = None
    kind: array = field(default_factory=lambda: array("I"))
    label: array = field(default_factory=lambda: array("I"))
    depth: array = field(default_factory=lambda: array("I"))
    parent: array = field(default_factory=lambda: array("i"))
    after: array = field(default_factory=lambda: array("I"))  # the first node past the subtree
    start: array = field(default_factory=lambda: array("d"))
    stop: array = field(default_factory=lambda: array("d"))
    flags: bytearray = field(default_factory=bytearray)
    document: array = field(default_factory=lambda: array("i"))
    offset: array = field(default_factory=lambda: array("q"))
    end_document: array = field(default_factory=lambda: array("i"))
    end_offset: array = field(default_factory=lambda: array("q"))
    raised: dict = field(default_factory=dict)  # node → its "raised" record
    # The first call of a function of the program's, where the page opens
    # the tree (a module's code or a request's node is a row to go through).
    first_call: int = -1
    levels: list = field(default_factory=list)  # per depth: (nodes, starts, stops)

    def __len__(self):
        return len(self.start)

    @property
    def first(self):
        return self.start[0] if self.start else None

    @property
    def last(self):
        return max(self.stop) if self.stop else None

    def position(self, node):
        return Position(self.document[node], self.offset[node])

    def end_position(self, node):
        document = self.end_document[node]
        return None if document == NO_POSITION else Position(document, self.end_offset[node])

    def children(self, node):
        """The children of node (-1: the thread's outermost nodes), in order."""
        child = node + 1 if node >= 0 else 0
        end = self.after[node] if node >= 0 else len(self)
        while child < end:
            yield child
            child = self.after[child]

    def ancestors(self, node):
        """node's ancestors, outermost first."""
        chain = []
        node = self.parent[node]
        while node >= 0:
            chain.append(node)
            node = self.parent[node]
        return chain[::-1]

    def sibling_number(self, node):
        for number, sibling in enumerate(self.children(self.parent[node])):
            if sibling == node:
                return number
        raise ValueError(node)

    def window(self, start, stop, min_width):
        """The calls that show between times start and stop, as (node, depth)
        for those at least min_width long and (None, depth, start, stop,
        count) for each run of shorter ones merged into one bar."""
        found = []
        for depth, (nodes, starts, stops) in enumerate(self.levels):
            at = bisect_left(stops, start)
            while at < len(nodes) and starts[at] <= stop:
                if stops[at] - starts[at] >= min_width:
                    found.append((nodes[at], depth))
                    at += 1
                    continue
                # Every node that starts within min_width of this one: only the
                # last of them may be long, since they do not overlap.
                end = bisect_left(starts, starts[at] + min_width, at + 1)
                if end - 1 > at and stops[end - 1] - starts[end - 1] >= min_width:
                    end -= 1
                if end - at == 1:
                    found.append((nodes[at], depth))
                else:
                    found.append((None, depth, starts[at], stops[end - 1], end - at))
                at = end
        return found


@dataclass
class TraceIndex:
    trace_id: str
    threads: list
    strings: Strings
    sql: SqlLedger
    # (category, thread number, node) for the exceptions, log calls and
    # outbound HTTP calls, in the order of each thread.
    notable: dict
    error: str | None  # why a document could not be read; the index holds what came before

    def thread(self, key):
        for number, thread in enumerate(self.threads):
            if str(thread.key) == str(key):
                return number, thread
        raise KeyError(key)

    @property
    def start(self):
        return min((t.first for t in self.threads if len(t)), default=None)

    @property
    def stop(self):
        return max((t.last for t in self.threads if len(t)), default=None)


NOTABLE_KINDS = {"exception": "exceptions", "log": "logs", "http_request": "http"}


def build_index(trace):
    """The trace's index: built natively where the extension can read its
    documents as this module does, else here."""
    index = _native_index(trace) if _IndexBuilder is not None else None
    return index if index is not None else python_index(trace)


def python_index(trace):
    """build_index(), in Python only."""
    strings = Strings()
    ledger = SqlLedger(strings)
    notable = {category: [] for category in NOTABLE_KINDS.values()}
    threads, error = [], None
    try:
        keys = trace.thread_keys()
    except DocumentError as failure:
        # The main thread's records up to the damage can still be read.
        keys, error = [MAIN], str(failure)
    for number, key in enumerate(keys):
        thread = ThreadIndex(key)
        threads.append(thread)
        builder = _Builder(thread, number, strings, ledger, notable)
        try:
            for what, node in walk(trace.records(key)):
                builder.take(what, node)
        except DocumentError as failure:
            error = error or str(failure)
        builder.finish()
    return TraceIndex(trace.trace_id, threads, strings, ledger, notable, error)


# The ThreadIndex arrays that the native builder gives as their bytes, in its order.
_NATIVE_ARRAYS = ("kind", "label", "depth", "parent", "after", "start", "stop", "document", "offset", "end_document",
                  "end_offset")
_NATIVE_CATEGORIES = ("exceptions", "logs", "http")  # by number
_LABEL, _STATEMENT, _RAISED_BY = range(3)  # what a handed record is for


def _native_index(trace):
    """The index built by the extension; None when it cannot build this
    one as python_index() would (a document of another format, or one that
    does not decode: python_index() then says what is wrong)."""
    builder = _IndexBuilder()
    try:
        for document in trace.documents:
            if document.format != "msgpack" or document.sql_type != "blob" or not builder.begin(document.number):
                return None
            with document.stream(0) as stream:
                while piece := stream.read(CHUNK_BYTES):
                    if not builder.feed(piece):
                        return None
            if not builder.end():
                return None
    except (DocumentError, *_DECODE_ERRORS):
        return None
    built = builder.finish()
    if built is None:
        return None
    native_threads, texts, paths = built
    strings = Strings()
    for text in texts:
        strings.id(text)
    ledger = SqlLedger(strings)
    notable = {category: [] for category in NOTABLE_KINDS.values()}
    threads = []
    for number, (key, name, native_id, first_call, arrays, flags, levels, found, handed) in enumerate(native_threads):
        thread = ThreadIndex(MAIN if key is None else _decoded(key), first_call=first_call, flags=bytearray(flags))
        if name is not None:
            thread.name = _decoded(name)
        if native_id is not None:
            thread.native_id = _decoded(native_id)
        for field_name, data in zip(_NATIVE_ARRAYS, arrays):
            getattr(thread, field_name).frombytes(data)
        thread.levels = [(_unpacked(("I", nodes)), _unpacked(("d", starts)), _unpacked(("d", stops)))
                         for nodes, starts, stops in levels]
        for category, node in found:
            notable[_NATIVE_CATEGORIES[category]].append((number, node))
        _finish_handed(thread, number, handed, strings, ledger, paths)
        threads.append(thread)
    return TraceIndex(trace.trace_id, threads, strings, ledger, notable, None)


def _finish_handed(thread, number, handed, strings, ledger, paths):
    """What the native builder leaves to the Python rules: framework nodes'
    labels, the SQL ledger, and the records of exceptions that ended frames."""
    calls = {}  # SQL node → its call record
    for what, node, data, issuer, path, named_by_call_site in handed:
        record = None if data is None else _decoded(data)
        if what == _RAISED_BY:
            thread.raised[node] = record
            continue
        walked = Node(strings[thread.kind[node]], calls.get(node, record), None, thread.depth[node])
        if what == _LABEL:
            if walked.kind == "sql":
                calls[node] = record
        else:
            walked.end = record
            del calls[node]
            end = record or {}
            site = None
            if issuer >= 0:
                line = walked.record.get("call_site", {}).get("line_number") if named_by_call_site else None
                site = issuer_site(strings[thread.label[issuer]], None if path < 0 else paths[path], line, issuer)
            ledger.add(number, node, end.get("sql"), end.get("duration_ms"), site, end.get("param_values"))
        thread.label[node] = strings.id(walked.label)


def _decoded(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


class _Builder:
    """Fills one ThreadIndex from walk()'s steps."""

    def __init__(self, thread, number, strings, ledger, notable):
        self.thread, self.number = thread, number
        self.strings, self.ledger, self.notable = strings, ledger, notable
        self.open = {}  # id(walk node) → our node
        self.stack = []  # our open nodes, outermost first
        self.frames = []  # the open frame nodes: (our node, walk node)
        self.sql_sites = {}  # our sql node → where it was issued
        # Times only go forward: a record without a timestamp (written by an
        # older tavi) takes the last one seen, and a clock step back is flattened.
        self.now = None

    def _time(self, record):
        stamp = seconds(record.get("timestamp")) if record else None
        if stamp is not None and (self.now is None or stamp > self.now):
            self.now = stamp
        return self.now if self.now is not None else 0.0

    def take(self, what, node):
        if what == "enter":
            self._enter(node)
        elif what == "leave":
            self._leave(node)
        else:
            self._event(node)

    def _append(self, node, flags, when):
        thread = self.thread
        number = len(thread)
        thread.kind.append(self.strings.id(node.kind))
        thread.label.append(self.strings.id(node.label))
        thread.depth.append(len(self.stack))
        thread.parent.append(self.stack[-1] if self.stack else -1)
        thread.after.append(number + 1)
        thread.start.append(when)
        thread.stop.append(when)
        thread.flags.append(flags)
        thread.document.append(node.position.document)
        thread.offset.append(node.position.offset)
        thread.end_document.append(NO_POSITION)
        thread.end_offset.append(0)
        return number

    def _enter(self, node):
        # A return whose call was not recorded (it began before recording
        # did) is a call of no length, at the time of its return.
        flags = 0 if node.call_recorded else NO_CALL
        number = self._append(node, flags, self._time(node.record))
        self.open[id(node)] = number
        self.stack.append(number)
        if node.kind == "frame":
            self.frames.append((number, node))
            if self.thread.first_call < 0 and node.call_recorded and node.record.get("co_name") != "<module>":
                self.thread.first_call = number
            if self.thread.name is None:
                self.thread.name = node.record.get("thread")
                self.thread.native_id = node.record.get("thread_native_id")
        elif node.kind == "sql":
            self.sql_sites[number] = self._issuer(node.record.get("call_site"))
        elif node.kind in NOTABLE_KINDS and node.wrapped_by is None:
            self.notable[NOTABLE_KINDS[node.kind]].append((self.number, number))

    def _leave(self, node):
        thread, number = self.thread, self.open.pop(id(node))
        stop = self._time(node.end)
        while self.stack:
            inner = self.stack.pop()
            if inner == number:
                break
            self._cut_short(inner, stop)  # closed by this outer return
        while self.frames and self.frames[-1][0] >= number:
            self.frames.pop()
        thread.stop[number] = stop
        thread.after[number] = len(thread)
        flags = thread.flags[number]
        if not node.closed:
            flags |= OPEN
        if node.raised is not None:
            flags |= RAISED
            thread.raised[number] = node.raised
            self.notable["exceptions"].append((self.number, number))
        thread.flags[number] = flags
        if node.end_position is not None:
            thread.end_document[number] = node.end_position.document
            thread.end_offset[number] = node.end_position.offset
        if node.kind == "sql":
            end = node.end or {}
            sql = end.get("sql")
            thread.label[number] = self.strings.id(node.label)  # now with the statement
            self.ledger.add(self.number, number, sql, end.get("duration_ms"), self.sql_sites.pop(number),
                            end.get("param_values"))

    def _cut_short(self, number, stop):
        self.thread.stop[number] = stop
        self.thread.after[number] = len(self.thread)
        self.thread.flags[number] |= OPEN

    def _event(self, node):
        number = self._append(node, EVENT, self._time(node.record))
        category = NOTABLE_KINDS.get(node.kind)
        if category:
            self.notable[category].append((self.number, number))

    def _issuer(self, call_site):
        """(function, path, line) of the recorded frame that issued an SQL
        statement: the frame the statement's call site names, or else the
        innermost open frame (then the line is where that frame begins)."""
        if not self.frames:
            return None
        number, frame = self.frames[-1]
        line = None
        if isinstance(call_site, dict):
            wanted = call_site.get("call_frame_id")
            for candidate, candidate_frame in reversed(self.frames):
                if wanted is not None and candidate_frame.record.get("frame_id") == wanted:
                    number, frame, line = candidate, candidate_frame, call_site.get("line_number")
                    break
        return issuer_site(frame.name, frame.record.get("path"), line, number)

    def finish(self):
        thread = self.thread
        # Calls still open when the records ended (walk closes them first
        # when it can; a document that did not decode leaves them here).
        end = self.now if self.now is not None else 0.0
        for number in reversed(self.stack):
            self._cut_short(number, end)
        depth_nodes = []
        for number in range(len(thread)):
            if thread.flags[number] & EVENT:
                continue
            depth = thread.depth[number]
            while len(depth_nodes) <= depth:
                depth_nodes.append(array("I"))
            depth_nodes[depth].append(number)
        thread.levels = [
            (nodes, array("d", (thread.start[n] for n in nodes)), array("d", (thread.stop[n] for n in nodes)))
            for nodes in depth_nodes
        ]


def issuer_site(function, path, line, node):
    """(function, path, line, node) of the frame node that issued a
    statement, from its name and its record's path: the line is the given
    one, or else where the frame begins."""
    where = location(path or "?")
    path, _, first_line = where.rpartition(":")
    if not path or not first_line.isdigit():
        path, first_line = where, None
    return function, path, line if line is not None else first_line and int(first_line), node


# --- kept indexes -------------------------------------------------------------

# The layout of a kept index; one of another layout (or made on a machine of
# the other byte order) is built again rather than read.
INDEX_LAYOUT = 1
_ARRAYS = [item.name for item in fields(ThreadIndex) if item.type is array]
_LEDGER_ARRAYS = ("thread", "node", "text", "params", "duration", "site")


def _packed(values):
    return [values.typecode, values.tobytes()]


def _unpacked(packed):
    typecode, data = packed
    values = array(typecode)
    values.frombytes(data)
    return values


def dumped(index):
    """The index as bytes to keep: its arrays as they are in memory, the rest
    as MessagePack, compressed."""
    threads = [{
        "key": thread.key, "name": thread.name, "native_id": thread.native_id, "first_call": thread.first_call,
        "arrays": {name: _packed(getattr(thread, name)) for name in _ARRAYS}, "flags": bytes(thread.flags),
        "raised": list(thread.raised.items()),
        "levels": [[_packed(part) for part in level] for level in thread.levels],
    } for thread in index.threads]
    ledger = index.sql
    kept = {
        "layout": INDEX_LAYOUT, "byteorder": sys.byteorder, "trace_id": index.trace_id, "threads": threads,
        "strings": index.strings.texts, "error": index.error,
        "sql": {"arrays": {name: _packed(getattr(ledger, name)) for name in _LEDGER_ARRAYS},
                "sites": [list(site) for site in ledger.sites]},
        "notable": {category: _packed(array("q", [n for entry in entries for n in entry]))
                    for category, entries in index.notable.items()},
    }
    return zstandard.ZstdCompressor(level=1).compress(msgpack.packb(kept, use_bin_type=True))


def loaded(data):
    """The index dumped() kept; None for bytes of another layout, or that do
    not load (damaged)."""
    try:
        kept = msgpack.unpackb(zstandard.ZstdDecompressor().decompress(data), raw=False, strict_map_key=False)
        if kept.get("layout") != INDEX_LAYOUT or kept.get("byteorder") != sys.byteorder:
            return None
        strings = Strings()
        for text in kept["strings"]:
            strings.id(text)
        threads = []
        for entry in kept["threads"]:
            thread = ThreadIndex(entry["key"], entry["name"], entry["native_id"], first_call=entry["first_call"],
                                 flags=bytearray(entry["flags"]), raised=dict(entry["raised"]),
                                 levels=[tuple(map(_unpacked, level)) for level in entry["levels"]],
                                 **{name: _unpacked(entry["arrays"][name]) for name in _ARRAYS})
            threads.append(thread)
        ledger = SqlLedger(strings)
        for name in _LEDGER_ARRAYS:
            setattr(ledger, name, _unpacked(kept["sql"]["arrays"][name]))
        for site in kept["sql"]["sites"]:
            ledger._site_ids[tuple(site)] = len(ledger.sites)
            ledger.sites.append(tuple(site))
        notable = {}
        for category, packed in kept["notable"].items():
            flat = _unpacked(packed)
            notable[category] = list(zip(flat[::2], flat[1::2]))
        return TraceIndex(kept["trace_id"], threads, strings, ledger, notable, kept["error"])
    except (zstandard.ZstdError, msgpack.UnpackException, ValueError, TypeError, KeyError, AttributeError):
        return None

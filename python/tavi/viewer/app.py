"""The viewer's WSGI application: static pages, and a JSON API under /api/
that answers with small parts of a trace (a time window of the timeline, the
children of one node, one call), so that the browser never holds a whole
trace.

    GET /                                    the trace list
    GET /trace/ID                            a trace
    GET /static/NAME                         the pages' scripts and styles
    GET /api/traces?offset=&limit=&text=&source=
    GET /api/traces/ID                       summary, threads, time span
    GET /api/traces/ID/timeline?thread=&from=&to=&width=   (times in ms from the trace's start)
    GET /api/traces/ID/children?thread=&node=&offset=&limit=   (node -1: the thread's outermost)
    GET /api/traces/ID/call?thread=&node=
    GET /api/traces/ID/sql?offset=&limit=
    GET /api/traces/ID/notable?category=exceptions|logs|http&offset=&limit=

Nothing changes a trace: the viewer only keeps, beside the traces, the
indexes it builds and the summaries it counts (see IndexCache and
tavi.reader.TraceDatabase.keep). A page never holds the program's data in
its HTML: the scripts fetch it and show it as text.
"""

import json
import threading
from collections import OrderedDict
from importlib import resources
from urllib.parse import parse_qs, unquote

from tavi.reader import DocumentError, TraceDatabaseError, UnknownTraceError, thread_name
from tavi.viewer import details
from tavi.viewer.index import EVENT, INDEX_LAYOUT, NO_CALL, OPEN, RAISED, build_index, dumped, loaded
from tavi.viewer.values import finite, plain

PAGE_SIZE = 200
LARGEST_PAGE = 1000
CACHED_INDEXES = 3

HEADERS = [
    ("Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
]
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
}
LOOPBACK_NAMES = {"127.0.0.1", "localhost", "[::1]", "::1"}


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Viewer:
    """The WSGI application over one trace database."""

    def __init__(self, database, host="127.0.0.1", public=False):
        self._database = database  # a TraceDatabase, which the worker threads share
        self.public = public
        self.host_names = LOOPBACK_NAMES | {host, f"[{host}]"}
        self._indexes = IndexCache(CACHED_INDEXES)
        self._static = _load_static()

    def database(self):
        return self._database

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "/").encode("latin-1").decode("utf-8", "replace")
        api = path.startswith("/api/")
        try:
            if not self.public and _host(environ) not in self.host_names:
                # Another name that resolves here (DNS rebinding) gets nothing.
                raise HttpError(421, "this viewer answers to 127.0.0.1 and localhost only")
            if environ.get("REQUEST_METHOD") not in ("GET", "HEAD"):
                raise HttpError(405, "the viewer is read-only")
            query = {key: values[-1] for key, values in parse_qs(environ.get("QUERY_STRING", "")).items()}
            status, content_type, body = self.route(path, query)
        except HttpError as error:
            status, content_type, body = _error(error.status, str(error), api)
        except UnknownTraceError as error:
            status, content_type, body = _error(404, str(error), api)
        except TraceDatabaseError as error:  # locked, or gone since the start
            status, content_type, body = _error(503, str(error), api)
        start_response(_status_line(status), [("Content-Type", content_type),
                                              ("Content-Length", str(len(body))), *HEADERS])
        return [b"" if environ.get("REQUEST_METHOD") == "HEAD" else body]

    def route(self, path, query):
        if path == "/":
            return self.static("list.html")
        if path.startswith("/static/"):
            return self.static(path[len("/static/"):])
        if path.startswith("/trace/"):
            self.database().trace(unquote(path[len("/trace/"):]))  # 404 when unknown
            return self.static("trace.html")
        if path == "/api/traces":
            return _json(self.trace_list(query))
        if path.startswith("/api/traces/"):
            trace_id, _, part = path[len("/api/traces/"):].partition("/")
            answer = getattr(self, f"api_{part or 'trace'}", None)
            if answer is None:
                raise HttpError(404, f"no such page: {path}")
            return _json(answer(unquote(trace_id), query))
        raise HttpError(404, f"no such page: {path}")

    def static(self, name):
        try:
            body = self._static[name]
        except KeyError:
            raise HttpError(404, f"no such file: {name}") from None
        return 200, CONTENT_TYPES[name[name.rindex("."):]], body

    # The JSON API.

    def trace_list(self, query):
        database = self.database()
        offset, limit = _paging(query)
        summaries, total = database.summaries(
            offset=offset, limit=limit, text=query.get("text") or None, source=query.get("source") or None)
        return {"total": total, "offset": offset, "traces": [_summary(s) for s in summaries],
                "sources": database.sources()}

    def index(self, trace_id):
        trace = self.database().trace(trace_id)
        return trace, self._indexes.get(self.database(), trace)

    def api_trace(self, trace_id, query):
        database = self.database()
        trace, index = self.index(trace_id)
        summary = database.summary(trace_id)
        origin = index.start or 0.0
        threads = [
            {"key": str(t.key), "name": thread_name(t.key, t.name), "native_id": t.native_id, "nodes": len(t),
             "depth": len(t.levels), "start": _ms(t.first, origin), "stop": _ms(t.last, origin),
             "first_call": None if t.first_call < 0 else _tree_path(t, t.first_call)}
            for t in index.threads if len(t)
        ]
        sql = index.sql.summary()
        return {
            "summary": _summary(summary),
            "unreadable": index.error or summary.unreadable,
            "origin": finite(origin),
            "span_ms": _ms(index.stop, origin) or 0.0,
            "threads": threads,
            "counts": {"sql": sql["count"], "repeated_sql": len(sql["repeated"]),
                       **{category: len(items) for category, items in index.notable.items()}},
        }

    def api_timeline(self, trace_id, query):
        _, index = self.index(trace_id)
        _, thread = self._thread(index, query)
        origin = index.start or 0.0
        start, stop = _number(query, "from", 0.0), _number(query, "to", 0.0)
        width = max(1.0, min(_number(query, "width", 1000.0), 10000.0))
        if not stop > start:
            raise HttpError(400, "the window's end must come after its start")
        seconds = origin + start / 1000, origin + stop / 1000
        calls, merged = [], []
        for entry in thread.window(*seconds, (seconds[1] - seconds[0]) / width):
            if entry[0] is None:
                _, depth, first, last, count = entry
                merged.append([depth, _ms(first, origin), _ms(last, origin), count])
            else:
                node, depth = entry
                calls.append([node, depth, _ms(thread.start[node], origin), _ms(thread.stop[node], origin),
                              _short(index.strings[thread.label[node]]), index.strings[thread.kind[node]],
                              thread.flags[node]])
        return {"calls": calls, "merged": merged}

    def api_children(self, trace_id, query):
        _, index = self.index(trace_id)
        _, thread = self._thread(index, query)
        node = self._node(thread, query, allow_root=True)
        offset, limit = _paging(query)
        items, total = [], 0
        for total, child in enumerate(thread.children(node), 1):
            if offset < total <= offset + limit:
                items.append(_tree_item(index, thread, child))
        return {"total": total, "offset": offset, "items": items}

    def api_call(self, trace_id, query):
        trace, index = self.index(trace_id)
        _, thread = self._thread(index, query)
        node = self._node(thread, query)
        path = _tree_path(thread, node)
        try:
            described = details.describe(trace, index, thread, node)
        except DocumentError as error:
            described = {"title": index.strings[thread.label[node]], "facts": [["Unreadable", str(error)]],
                         "sections": []}
        origin = index.start or 0.0
        return {**_tree_item(index, thread, node), "path": path, "start_ms": _ms(thread.start[node], origin),
                "stop_ms": _ms(thread.stop[node], origin), **described}

    def api_sql(self, trace_id, query):
        _, index = self.index(trace_id)
        offset, limit = _paging(query)
        ledger = index.sql
        summary = ledger.summary()  # kept with the index: the answer is made of copies

        def shown(statement):
            return {**statement, "thread": str(index.threads[statement["thread"]].key),
                    "duration_ms": finite(statement["duration_ms"])}

        return {
            **summary,
            "identical": [shown(group) for group in summary["identical"]],
            **{kind: [{**group, "example": shown(group["example"])} for group in summary[kind]]
               for kind in ("similar", "repeated")},
            "offset": offset,
            "statements": [shown(ledger.statement(n)) for n in range(offset, min(offset + limit, len(ledger)))],
        }

    def api_notable(self, trace_id, query):
        trace, index = self.index(trace_id)
        category = query.get("category")
        if category not in index.notable:
            raise HttpError(400, f"category must be one of {', '.join(index.notable)}")
        offset, limit = _paging(query)
        entries = index.notable[category]
        items = []
        for thread_number, node in entries[offset:offset + limit]:
            thread = index.threads[thread_number]
            try:
                text = details.one_line(trace, index, thread, node)
            except DocumentError as error:
                text = f"unreadable: {error}"
            items.append({"thread": str(thread.key), "node": node, "text": text})
        return {"total": len(entries), "offset": offset, "items": items}

    def _thread(self, index, query):
        try:
            return index.thread(query.get("thread", "main"))
        except KeyError:
            raise HttpError(404, f"no thread {query.get('thread')!r} in this trace") from None

    def _node(self, thread, query, allow_root=False):
        node = int(_number(query, "node", -1))
        if not (-1 if allow_root else 0) <= node < len(thread):
            raise HttpError(404, f"no node {query.get('node')} in this thread")
        return node


class IndexCache:
    """The indexes of the last few traces looked at. An index is built once
    even when several requests ask for it at the same time, and kept in the
    database, where a later server finds it; a trace that got another
    document since is indexed anew."""

    def __init__(self, size):
        self.size = size
        self._lock = threading.Lock()
        self._entries = OrderedDict()

    def get(self, database, trace):
        documents = trace.documents
        key = (trace.trace_id, len(documents), documents[-1].row_id if documents else None,
               sum(document.size for document in documents))
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                entry = self._entries[key] = _Entry()
                while len(self._entries) > self.size:
                    self._entries.popitem(last=False)
            self._entries.move_to_end(key)
        with entry.lock:
            if entry.index is None:
                entry.index = _kept_index(database, key)
            if entry.index is None:
                entry.index = build_index(trace)
                _keep_index(database, key, entry.index)
            return entry.index


# The indexes the viewer built, kept in the trace's database: a row stands
# for its trace while the trace's latest row, count of documents and their
# size as stored are still those it was built from. Beside the traces they
# index, they are copied and removed with them, and the program that adds
# a part to a trace makes the next view build the index again; readers that
# do not know the table never look at it.
_CREATE_INDEXES = """
CREATE TABLE IF NOT EXISTS indexes (
    trace_id TEXT PRIMARY KEY,
    last_row INTEGER NOT NULL,
    documents INTEGER NOT NULL,
    size INTEGER NOT NULL,
    layout INTEGER NOT NULL,
    data BLOB NOT NULL
)
"""
_KEEP_INDEX = ("INSERT OR REPLACE INTO indexes (trace_id, last_row, documents, size, layout, data) "
               "VALUES (?, ?, ?, ?, ?, zeroblob(?))")


def _kept_index(database, key):
    trace_id, documents, last_row, size = key
    if trace_id is None or not database.has_table("indexes"):
        return None
    rows = database.query("SELECT data FROM indexes WHERE trace_id = ? AND last_row = ? AND documents = ? "
                          "AND size = ? AND layout = ?", (trace_id, last_row, documents, size, INDEX_LAYOUT))
    return loaded(rows[0][0]) if rows else None


def _keep_index(database, key, index):
    trace_id, documents, last_row, size = key
    if trace_id is not None:
        data = dumped(index)
        database.keep(_CREATE_INDEXES, _KEEP_INDEX, (trace_id, last_row, documents, size, INDEX_LAYOUT, len(data)),
                      room=("indexes", "data", data))


class _Entry:
    def __init__(self):
        self.lock = threading.Lock()
        self.index = None


def _tree_path(thread, node):
    """How the tree reaches a node from the thread's outermost ones: [[node,
    its number among its siblings], ...], outermost first."""
    return [[step, thread.sibling_number(step)] for step in (*thread.ancestors(node), node)]


def _tree_item(index, thread, node):
    flags = thread.flags[node]
    return {
        "thread": str(thread.key),
        "node": node,
        "name": _short(index.strings[thread.label[node]]),
        "kind": index.strings[thread.kind[node]],
        "has_children": thread.after[node] > node + 1,
        "duration_ms": None if flags & (EVENT | NO_CALL) else finite((thread.stop[node] - thread.start[node]) * 1000),
        "raised": bool(flags & RAISED),
        "open": bool(flags & OPEN),
        "call_recorded": not flags & NO_CALL,
        "event": bool(flags & EVENT),
    }


SUMMARY_FIELDS = ("trace_id", "stored_at", "documents", "format", "size", "source", "command_line", "started",
                  "duration_ms", "request", "task", "tests", "threads", "records", "sql_count", "sql_ms", "exceptions",
                  "logs", "http_calls", "unreadable")


def _summary(summary):
    fields = {name: plain(getattr(summary, name)) for name in SUMMARY_FIELDS}
    fields["description"] = summary.description()
    return fields


def _short(label, width=300):
    """A label for a list entry or a bar; the details panel has the whole text."""
    return label if len(label) <= width else label[:width - 1] + "…"


def _ms(seconds, origin):
    return None if seconds is None else finite((seconds - origin) * 1000)


def _number(query, name, default):
    text = query.get(name)
    if text is None:
        return default
    try:
        value = float(text)
    except ValueError:
        raise HttpError(400, f"{name} must be a number, not {text!r}") from None
    if value != value or value in (float("inf"), float("-inf")):
        raise HttpError(400, f"{name} must be a finite number")
    return value


def _paging(query):
    offset = int(_number(query, "offset", 0))
    limit = int(_number(query, "limit", PAGE_SIZE))
    if offset < 0 or not 0 < limit <= LARGEST_PAGE:
        raise HttpError(400, f"offset must be 0 or more, and limit from 1 to {LARGEST_PAGE}")
    return offset, limit


def _host(environ):
    host = environ.get("HTTP_HOST") or environ.get("SERVER_NAME", "")
    if host.startswith("["):
        return host[:host.find("]") + 1]
    return host.rsplit(":", 1)[0] if host.count(":") == 1 else host


def _json(answer):
    # Escaped to ASCII: a recorded text may hold a lone surrogate, which no
    # UTF-8 carries, and JSON's \u escapes do.
    return 200, "application/json", json.dumps(answer, allow_nan=False).encode("ascii")


def _error(status, message, api):
    if api:
        return status, "application/json", json.dumps({"error": message}).encode()
    page = ERROR_PAGE.format(status=status, reason=_REASONS.get(status, "Error"), message=_escape(message))
    return status, CONTENT_TYPES[".html"], page.encode()


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


_REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
            421: "Misdirected Request", 503: "Service Unavailable"}


def _status_line(status):
    return f"{status} {_REASONS.get(status, 'Error')}"


ERROR_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>tavi: {status} {reason}</title>
<link rel="stylesheet" href="/static/viewer.css"></head>
<body><header><a href="/">tavi</a></header>
<main class="error-page"><h1>{status} {reason}</h1><p id="error-message">{message}</p>
<p><a href="/">All traces</a></p></main></body></html>
"""


def _load_static():
    folder = resources.files(__package__).joinpath("static")
    return {entry.name: entry.read_bytes() for entry in folder.iterdir()
            if entry.name[entry.name.rfind("."):] in CONTENT_TYPES}

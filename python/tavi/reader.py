"""Reading stored traces back, one record at a time.

A trace is every row of the ``traces`` table with its id, oldest first: a
long run saves its records in parts, and a profiler that saves twice sends
a second document.  A document holds the records of each thread ("frames",
by native thread id, and "frames_of_interest", the main thread's) and a few
header entries (command line, commit, main thread id, meta, timestamp,
trace id).

Nothing here holds a whole trace: MessagePack documents are read through
SQLite's incremental blob I/O and msgpack's streaming Unpacker, so a record
is decoded when it is asked for and dropped after; a JSON document is held
as its text while it is read (a document is bounded by the profiler's
``max_buffer_bytes``), and its records are decoded one by one.  A record is
found again by its Position: the document and the offset where it starts.
"""

import io
import json
import re
import shlex
import shutil
import sqlite3
import struct
import threading
from collections import OrderedDict
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

import msgpack
import zstandard

from tavi.db import CHUNK_BYTES, DICTIONARY_DATA, STORAGE_VERSION, dictionary_data
from tavi.walk import seconds

__all__ = [
    "DocumentError",
    "Position",
    "StoredTrace",
    "ThreadInfo",
    "Trace",
    "TraceDatabase",
    "TraceDatabaseError",
    "TraceSummary",
    "UnknownTraceError",
    "command_line",
    "latest_trace_id",
    "list_traces",
    "load_trace_documents",
    "thread_name",
    "thread_title",
]

MAIN = "main"  # the thread key of the main thread's records ("frames_of_interest")

# How long to wait for a program that holds the database locked.
LOCK_TIMEOUT = 5
# A record bigger than this is taken for a broken document; values are
# bounded when recorded, and a document by the profiler's max_buffer_bytes.
LARGEST_RECORD = 1 << 30
_SUMMARIES_KEPT = 4096
# How long keeping what a reader worked out waits for a program that is
# storing: not worth making `list` wait, it is worked out again next time.
_KEEPING_TIMEOUT = 0.1


class TraceDatabaseError(Exception):
    """A trace database that cannot be read; the message is one line for the user."""


class UnknownTraceError(TraceDatabaseError):
    pass


class DocumentError(Exception):
    """A stored document that does not decode."""


@dataclass(frozen=True, order=True)
class Position:
    """Where a record starts: a document of the trace and an offset in it."""

    document: int
    offset: int

    def __str__(self):
        return f"{self.document}:{self.offset}"

    @classmethod
    def parse(cls, text):
        """The Position str() gave; ValueError for anything else."""
        document, colon, offset = str(text).partition(":")
        if not colon or not document.isdigit() or not offset.isdigit():
            raise ValueError(f"not a record position: {text!r}")
        return cls(int(document), int(offset))


@dataclass
class ThreadInfo:
    key: object  # MAIN, or the native id of a thread other than the main one
    name: str | None
    native_id: int | None
    records: int

    @property
    def title(self):
        return thread_title(self.key, self.name, self.native_id)


def command_line(argv):
    """A recorded sys.argv as one would type it in a shell, quoted where it
    needs to be."""
    return shlex.join(map(str, argv))


def thread_name(key, name):
    """What every reader calls a thread: the name its records give it, or,
    when none does, MainThread (as threading names it) for the main thread
    and "thread" for another, which its native id tells apart."""
    if name is not None:
        return name if isinstance(name, str) else repr(name)
    return "MainThread" if key == MAIN else "thread"


def thread_title(key, name, native_id):
    """The thread's name and native id, as the readers show a thread."""
    name = thread_name(key, name)
    return name if native_id is None else f"{name} (native id {native_id})"


@dataclass
class TraceSummary:
    trace_id: str
    stored_at: str
    documents: int
    format: str
    size: int
    source: str | None = None
    command_line: list = field(default_factory=list)
    started: float | None = None
    duration_ms: float | None = None
    request: dict | None = None
    task: dict | None = None  # the task a worker ran, for a trace of one
    tests: list = field(default_factory=list)
    threads: int = 0
    records: int = 0
    sql_count: int = 0
    sql_ms: float = 0.0
    exceptions: int = 0
    logs: int = 0
    http_calls: int = 0
    unreadable: str | None = None
    # What the text filter looks at besides the description.
    functions: frozenset = frozenset()

    def description(self):
        """What the trace is, in a few words."""
        if self.request:
            request = self.request
            text = f"{request.get('method') or '?'} {request.get('path') or '?'}"
            status = request.get("status")
            text += f" → {status}" if status is not None else " → no response"
            if isinstance(request.get("duration_ms"), (int, float)):
                text += f" ({request['duration_ms']:.1f} ms)"
            return text
        if self.task:
            task = self.task
            text = f"task {task.get('task') or '?'}"
            text += f" → {task['state']}" if task.get("state") is not None else " → not finished"
            if isinstance(task.get("duration_ms"), (int, float)):
                text += f" ({task['duration_ms']:.1f} ms)"
            return text
        if self.tests:
            more = len(self.tests) - 1
            return f"test {self.tests[0]}" + (f" and {more} more" if more else "")
        if self.command_line:
            return command_line(self.command_line)
        return "(no description)"

    def matches(self, text):
        needle = text.casefold()
        request = self.request or {}
        task = self.task or {}
        haystack = [self.description(), *self.tests, *map(str, self.command_line),
                    str(request.get("path") or ""), str(request.get("view") or ""), str(task.get("id") or ""),
                    *self.functions]
        return any(needle in item.casefold() for item in haystack)


class TraceDatabase:
    """A trace database opened for reading.  Safe to share between threads:
    each thread reads through a connection of its own."""

    def __init__(self, path):
        self.path = str(path)
        self._local = threading.local()
        self._summaries = OrderedDict()  # trace id -> ((last row id, documents, size), TraceSummary)
        self._lock = threading.Lock()
        self._tables = set()  # of those has_table() was asked about, the ones found
        self._writer = None  # the connection that keeps what this reader worked out (see keep())
        self._read_only = False
        self._dictionary = None  # see zstd_dictionary()
        self._check()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        connection = getattr(self._local, "connection", None)
        if connection is not None:
            self._local.connection = None
            connection.close()
        writer, self._writer = self._writer, None
        if writer is not None:
            writer.close()

    # --- the database -------------------------------------------------

    def connection(self):
        connection = getattr(self._local, "connection", None)
        if connection is None:
            connection = self._local.connection = self._connect()
        return connection

    def _connect(self):
        path = Path(self.path)
        if not path.exists():
            raise TraceDatabaseError(f"no trace database at {self.path}")
        if not path.is_file():
            raise TraceDatabaseError(f"{self.path} is not a file")
        # Read-only: should the file vanish meanwhile, SQLite must not recreate it.
        uri = f"{path.resolve().as_uri()}?mode=ro"
        try:
            return sqlite3.connect(uri, uri=True, timeout=LOCK_TIMEOUT, check_same_thread=False)
        except sqlite3.Error as error:
            raise TraceDatabaseError(f"{self.path} cannot be opened: {error}") from None

    def query(self, sql, parameters=()):
        try:
            return self.connection().execute(sql, parameters).fetchall()
        except sqlite3.Error as error:
            raise self._error(error) from None

    def _error(self, error):
        text = str(error)
        if "locked" in text or "busy" in text:
            return TraceDatabaseError(
                f"{self.path} is locked by another program (waited {LOCK_TIMEOUT} s); try again later")
        if "not a database" in text or "malformed" in text:
            return TraceDatabaseError(f"{self.path} is not an SQLite database of traces ({text})")
        return TraceDatabaseError(f"{self.path} cannot be read: {text}")

    def _check(self):
        (version,), = self.query("PRAGMA user_version")
        if version > STORAGE_VERSION:
            raise TraceDatabaseError(
                f"{self.path} was written by a newer version of tavi (storage version {version}; "
                f"this one reads up to {STORAGE_VERSION}): upgrade tavi to read it")
        tables = self.query("SELECT name FROM sqlite_master WHERE type = 'table'")
        self._empty = ("traces",) not in tables
        if self._empty and tables:
            raise TraceDatabaseError(f"{self.path} is an SQLite database, but not one of tavi's traces")
        self._compressed = not self._empty and ("encoding",) in self.query("SELECT name FROM pragma_table_info('traces')")

    # --- traces ---------------------------------------------------------

    def trace_ids(self, offset=0, limit=None):
        """Trace ids, the latest stored first."""
        if self._empty:
            return []
        rows = self.query(
            "SELECT trace_id FROM traces GROUP BY trace_id ORDER BY MAX(id) DESC LIMIT ? OFFSET ?",
            (-1 if limit is None else limit, offset))
        return [trace_id for trace_id, in rows]

    def count(self):
        if self._empty:
            return 0
        (count,), = self.query("SELECT COUNT(DISTINCT trace_id) FROM traces")
        return count

    def latest_trace_id(self):
        """The id of the trace stored last, of those that have one."""
        if self._empty:
            return None
        rows = self.query("SELECT trace_id FROM traces WHERE trace_id IS NOT NULL ORDER BY id DESC LIMIT 1")
        return rows[0][0] if rows else None

    def trace(self, trace_id):
        # IS, not =: the rows of a database written by hand may have no id,
        # and a trace_ids() of None names them. A database of the first
        # layout has no columns for compression.
        columns = ", encoding, chunks" if self._compressed else ""
        rows = [] if self._empty else self.query(
            f"SELECT id, format, stored_at, length(document), typeof(document){columns} FROM traces "
            "WHERE trace_id IS ? ORDER BY id", (trace_id,))
        if not rows:
            raise UnknownTraceError(f"no trace {trace_id} in {self.path}")
        documents = [Document(self, number, *row) for number, row in enumerate(rows)]
        return Trace(trace_id, documents)

    def summary(self, trace_id):
        """The trace's TraceSummary: the one kept in the database when it
        still describes the trace's documents, else counted (from where the
        kept one stops, when it can) and kept."""
        trace = self.trace(trace_id)
        documents = trace.documents
        last_row, size = documents[-1].row_id, sum(document.size for document in documents)
        with self._lock:
            cached = self._summaries.get(trace_id)
            if cached is not None and cached[0] == (last_row, len(documents), size):
                self._summaries.move_to_end(trace_id)
                return cached[1]
        tally = Tally()
        kept = self._kept_summary(trace_id)
        if kept is not None:
            kept_row, kept_documents, kept_size, state = kept
            counted = documents[:kept_documents]
            if (len(counted) == kept_documents and counted[-1:] and counted[-1].row_id == kept_row
                    and sum(document.size for document in counted) == kept_size
                    and all(document.starts_whole() for document in counted)):
                loaded = _loaded(state)
                if loaded is not None and loaded.documents == kept_documents:
                    tally = loaded
        counted_here = documents[tally.documents:]
        for document in counted_here:
            tally.add(document)
        last = documents[-1]
        summary = tally.summary(trace_id, last.stored_at, last.format, size)
        if counted_here:
            self._keep_summary(trace_id, last_row, summary, tally)
        with self._lock:
            self._summaries[trace_id] = ((last_row, len(documents), size), summary)
            while len(self._summaries) > _SUMMARIES_KEPT:
                self._summaries.popitem(last=False)
        return summary

    def zstd_dictionary(self):
        """The bytes of the database's zstd dictionary, or None. Kept once
        found, since it never changes; looked for again while there is none,
        since a program may be storing the documents that make one."""
        if self._dictionary is None and self.has_table("dictionaries"):
            self._dictionary = dictionary_data(self.query(DICTIONARY_DATA))
        return self._dictionary

    def has_table(self, name):
        """Whether the database has the table; one found is not asked about again."""
        if name not in self._tables:
            found = self.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,))
            if found:
                self._tables.add(name)
            return bool(found)
        return True

    def _kept_summary(self, trace_id):
        """(last row, documents, size, tally state) kept for the trace, or None."""
        if trace_id is None or not self.has_table("summaries"):
            return None
        rows = self.query("SELECT last_row, documents, size, tally FROM summaries WHERE trace_id = ?", (trace_id,))
        return rows[0] if rows else None

    def _keep_summary(self, trace_id, last_row, summary, tally):
        from tavi.db import CREATE_SUMMARIES, KEEP_SUMMARY

        if trace_id is not None:
            self.keep(CREATE_SUMMARIES, KEEP_SUMMARY, (
                trace_id, last_row, summary.documents, summary.stored_at, summary.format, summary.size,
                summary.source, tally.encoded_state()))

    def keep(self, create, insert, parameters, room=None):
        """Keeps what a reader worked out (a trace's summary, the viewer's
        index of it) for the next one: runs `create`, then `insert` with
        `parameters`; `room` is (table, column, bytes) to write into the
        zeroblob of the row inserted, rather than bind (a statement kept
        prepared keeps the values last bound to it). A database of the first
        layout is left as it is, and one that this process may not write,
        that a program holds for longer than a moment, or whose disk has
        no more than the room that recording keeps free (see tavi.db),
        keeps nothing: it is worked out again next time. True when it was
        kept."""
        if not self._compressed or self._read_only:
            return False
        from tavi.db import keep_free_bytes

        try:
            # What is kept must not take the room that recording keeps free.
            if shutil.disk_usage(Path(self.path).parent).free - len(room[2] if room else b"") < keep_free_bytes():
                return False
        except OSError:
            return False
        with self._lock:
            try:
                if self._writer is None:
                    uri = f"{Path(self.path).resolve().as_uri()}?mode=rw"
                    self._writer = sqlite3.connect(uri, uri=True, timeout=_KEEPING_TIMEOUT, check_same_thread=False)
                with self._writer:
                    self._writer.execute(create)
                    cursor = self._writer.execute(insert, parameters)
                    if room is not None and cursor.rowcount:
                        table, column, data = room
                        with self._writer.blobopen(table, column, cursor.lastrowid) as blob:
                            blob.write(data)
            except sqlite3.Error as error:
                # Busy: kept another time. Anything else: not by this reader.
                if not isinstance(error, sqlite3.OperationalError) or "locked" not in str(error):
                    self._read_only = True
                return False
        return True

    def summaries(self, offset=0, limit=50, text=None, source=None):
        """One page of TraceSummaries, the latest first, and how many traces match."""
        if not text and not source:
            return [self.summary(trace_id) for trace_id in self.trace_ids(offset, limit)], self.count()
        matching = [summary for summary in self._every_summary()
                    if (not source or summary.source == source) and (not text or summary.matches(text))]
        return matching[offset:offset + limit], len(matching)

    def _every_summary(self):
        """Every trace's summary, the latest first: those kept for the
        trace's latest row read as they are, the others counted."""
        if self._empty:
            return []
        if not self.has_table("summaries"):
            return [self.summary(trace_id) for trace_id in self.trace_ids()]
        found = []
        for trace_id, current, stored_at, doc_format, size, state in self._kept_rows(
                "kept.stored_at, kept.format, kept.size, kept.tally"):
            tally = _loaded(state) if current else None
            found.append(self.summary(trace_id) if tally is None else tally.summary(trace_id, stored_at, doc_format,
                                                                                     size))
        return found

    def _kept_rows(self, columns):
        """(trace id, whether its kept summary is for its latest row, the
        kept summary's `columns`) of every trace, the latest first."""
        return self.query(f"""
            SELECT latest.trace_id, latest.last_row = kept.last_row AND latest.documents = kept.documents, {columns}
            FROM (SELECT trace_id, MAX(id) AS last_row, COUNT(*) AS documents FROM traces GROUP BY trace_id)
                AS latest
            LEFT JOIN summaries AS kept USING (trace_id)
            ORDER BY latest.last_row DESC
        """)

    def sources(self):
        if self._empty or not self.has_table("summaries"):
            sources = (summary.source for summary in self._every_summary())
        else:
            sources = (source if current else self.summary(trace_id).source
                       for trace_id, current, source in self._kept_rows("kept.source"))
        return sorted({source for source in sources if source})


def _loaded(state):
    """The Tally of a kept state; None for one that does not load (written
    by hand, or damaged)."""
    try:
        loaded = json.loads(state)
        if not isinstance(loaded, dict):
            return None
        tally = Tally(loaded)
        tally.summary("", "", "", 0)  # what would fail to describe it, fails here
        return tally
    except (ValueError, TypeError, AttributeError, KeyError):
        return None


class Trace:
    def __init__(self, trace_id, documents):
        self.trace_id = trace_id
        self.documents = documents
        self._threads = None

    def threads(self):
        """Every thread with records, the main thread first."""
        if self._threads is None:
            found = {}
            for document in self.documents:
                for key, records in document.threads():
                    info = found.get(key)
                    if info is None:
                        native_id = _main_thread_id(document) if key == MAIN else key
                        info = found[key] = ThreadInfo(key, None, native_id, 0)
                    _note_thread(info, records)
            self._threads = sorted((info for info in found.values() if info.records),
                                   key=lambda info: info.key != MAIN)
        return self._threads

    def thread_keys(self):
        """The keys of the threads in the documents, main first, then in the
        order they appear; their records are skipped, not decoded."""
        keys = {MAIN: None}
        for document in self.documents:
            for key, _ in document.threads():
                keys[key] = None
        return list(keys)

    def records(self, thread_key):
        """The (Position, record) pairs of one thread, across all documents."""
        for document in self.documents:
            yield from document.records(thread_key)

    def all_records(self):
        """Every (thread key, Position, record), document by document."""
        for document in self.documents:
            for key, records in document.threads():
                for position, record in records:
                    yield key, position, record

    def record_at(self, position):
        if not 0 <= position.document < len(self.documents):
            raise DocumentError(f"no document {position.document} in trace {self.trace_id}")
        return self.documents[position.document].record_at(position.offset)


def _note_thread(info, records):
    """Counts a thread's records in one document and names the thread after
    its first frame record. A MessagePack document says how many records a
    thread has: the rest are skipped once the name is known."""
    count = getattr(records, "count", None)
    seen = 0
    for _, record in records:
        seen += 1
        if info.name is None and isinstance(record, dict) and record.get("type") == "frame":
            info.name = record.get("thread")
            if info.native_id is None:
                info.native_id = record.get("thread_native_id")
        if info.name is not None and count is not None:
            break
    info.records += seen if count is None else count


def _main_thread_id(document):
    try:
        value = document.header().get("main_thread_id")
        return int(value)
    except (DocumentError, TypeError, ValueError):
        return None


class Document:
    def __init__(self, database, number, row_id, doc_format, stored_at, size, sql_type="blob", encoding=None,
                 chunks=None):
        self.database = database
        self.number = number
        self.row_id = row_id
        self.format = doc_format
        self.stored_at = stored_at
        self.size = size or 0  # as stored
        self.sql_type = sql_type  # SQLite's typeof() of the stored value
        self.encoding = encoding
        self.chunks = chunks
        self._header = None

    def header(self):
        """Every entry but the records."""
        if self._header is None:
            self._header = self._source().header()
        return self._header

    def threads(self):
        """(thread key, iterator of (Position, record)) for each thread's
        records, in the document's order; each iterator must be used up, or
        left, before the next pair is asked for."""
        return self._source().threads(lambda key: True)

    def records(self, thread_key):
        for key, records in self._source().threads(lambda key: key == thread_key):
            yield from records

    def record_at(self, offset):
        return self._source().record_at(offset)

    def digest(self, sql_ms):
        """What a summary needs of the document, read natively, the SQL time
        so far given (see UnstoredDocument); None: read its records one by one."""
        return None

    def starts_whole(self):
        """Whether the stored bytes begin as a document of its kind does: a
        kept summary is trusted only for documents that do, which costs a
        page of each, where counting it again reads all of it."""
        expected = _FIRST_BYTES.get(self.encoding or self.format)
        try:
            with self.database.connection().blobopen("traces", "document", self.row_id, readonly=True) as blob:
                start = blob.read(len(expected[0]))
        except (sqlite3.Error, TypeError):
            return False
        return any(start.startswith(first) for first in expected)

    def decoded(self):
        """The whole document at once: for tests and small tools, not for
        traces of any size."""
        content = self.content()
        with _Decoding(self):
            if self.format == "msgpack":
                return msgpack.unpackb(content, raw=False, strict_map_key=False)
            return json.loads(content)

    @contextmanager
    def stream(self, offset=0):
        """The document's bytes from `offset` on, read from SQLite as they
        are asked for."""
        database = self.database
        try:
            blob = database.connection().blobopen("traces", "document", self.row_id, readonly=True)
        except sqlite3.Error as error:
            raise database._error(error) from None
        try:
            if self.encoding is None:
                blob.seek(offset)
                yield blob
                return
            # Decompressed as it is read, from the frame that holds the
            # offset: only what is read is held.
            frames = self._frames()
            start, skipped = frames.start_of(offset)
            blob.seek(start)
            stream = frames.decompressor().stream_reader(blob, read_across_frames=True)
            while skipped > 0:
                read = len(stream.read(min(skipped, CHUNK_BYTES)))
                if read == 0:
                    raise EOFError("the document ends before the record")
                skipped -= read
            yield stream
        finally:
            try:
                blob.close()
            except sqlite3.Error:
                pass  # its connection was closed first: the blob went with it

    def content(self):
        """The document's bytes (MessagePack) or text (JSON), decompressed."""
        rows = self.database.query("SELECT document FROM traces WHERE id = ?", (self.row_id,))
        if not rows:
            raise DocumentError(f"document {self.number + 1} is gone from {self.database.path}")
        if self.encoding is None:
            return rows[0][0]
        with _Decoding(self):
            content = self._frames().decompressor().stream_reader(rows[0][0], read_across_frames=True).read()
            return content if self.format == "msgpack" else content.decode("utf-8")

    def _frames(self):
        if self.encoding != "zstd":
            raise DocumentError(f"document {self.number + 1} is stored in an unknown encoding {self.encoding!r}")
        return _Frames(self.chunks, self.database.zstd_dictionary())

    def _source(self):
        if self.format not in ("msgpack", "json"):
            raise DocumentError(f"unknown document format {self.format!r}")
        # A blob's bytes or a text's characters: anything else (a NULL, a
        # number) was not written by tavi, and SQLite cannot stream it.
        if self.sql_type not in ("blob", "text"):
            raise DocumentError(f"document {self.number + 1} (stored {self.stored_at}) holds an SQL "
                                f"{self.sql_type} value, not a document")
        return _MsgpackSource(self) if self.format == "msgpack" else _JsonSource(self)


# How a stored document begins: a zstd frame, a MessagePack map, a JSON
# object (perhaps after white space, which tavi does not write).
_FIRST_BYTES = {"zstd": (b"\x28\xb5\x2f\xfd",), "msgpack": (*(bytes([lead]) for lead in range(0x80, 0x90)), b"\xde",
                b"\xdf"), "json": (b"{",)}


class UnstoredDocument(Document):
    """A document on its way into the database, read as a stored one is:
    tavi.db counts it for its trace's summary as it stores it."""

    def __init__(self, number, doc_format, content, stored_at):
        super().__init__(None, number, None, doc_format, stored_at, len(content),
                         "text" if isinstance(content, str) else "blob")
        self._content = content
        self._whole = None  # a JSON document decoded at once

    @contextmanager
    def stream(self, offset=0):
        stream = io.BytesIO(self._content)  # shares the bytes, copies none
        stream.seek(offset)
        yield stream

    def content(self):
        return self._content

    def header(self):
        whole = self._decoded_whole()
        if whole is None:
            return super().header()
        return {key: value for key, value in whole.items() if key not in ("frames", "frames_of_interest")}

    def threads(self):
        """As a stored document's, but a JSON document small enough is
        decoded at once, by the C decoder, rather than value by value: it
        is read for its summary only, and its records' positions, never
        looked up, have no offset."""
        whole = self._decoded_whole()
        if whole is None:
            return super().threads()
        return self._decoded_threads(whole)

    def _decoded_whole(self):
        if self.format != "json" or not isinstance(self._content, str) or len(self._content) > _DECODED_AT_ONCE:
            return None
        if self._whole is None:
            with _Decoding(self):
                whole = json.loads(self._content)
            if not isinstance(whole, dict):
                raise _Decoding(self).failure(ValueError("it is not an object"))
            self._whole = whole
        return self._whole

    def _decoded_threads(self, whole):
        position = Position(self.number, None)
        for name, value in whole.items():
            if name == "frames":
                if not isinstance(value, dict):
                    raise _Decoding(self).failure(ValueError("its threads are not an object"))
                for key, records in value.items():
                    yield _json_thread_key(key), ((position, record) for record in self._array(records))
            elif name == "frames_of_interest":
                yield MAIN, ((position, record) for record in self._array(value))

    def _array(self, records):
        if not isinstance(records, list):
            raise _Decoding(self).failure(ValueError("a thread's records are not an array"))
        return records

    def digest(self, sql_ms):
        if self.format != "msgpack" or not isinstance(self._content, bytes):
            return None
        try:
            from tavi import _tavi
        except ImportError:
            return None
        return _tavi._document_digest(self._content, sql_ms)


# The largest JSON document an UnstoredDocument decodes at once: its
# values take several times its size while it is counted.
_DECODED_AT_ONCE = 4 << 20


class _Frames:
    """A compressed document's zstd frames, each of tavi.db.CHUNK_BYTES of
    the document (the last one shorter): where the frame of an offset starts
    in the stored bytes, and how far into that frame the offset is."""

    def __init__(self, chunks, dictionary=None):
        if not isinstance(chunks, bytes) or len(chunks) % 4:
            raise ValueError("the sizes of its compressed frames are damaged")
        self.sizes = struct.unpack(f"<{len(chunks) // 4}I", chunks)
        self.dictionary = dictionary

    def start_of(self, offset):
        frame = min(offset // CHUNK_BYTES, max(len(self.sizes) - 1, 0))
        return sum(self.sizes[:frame]), offset - frame * CHUNK_BYTES

    def decompressor(self):
        """A decompressor of the document's frames, which name the
        database's dictionary when they were compressed with it (frames
        stored before it name none, and decompress alike)."""
        if self.dictionary is None:
            return zstandard.ZstdDecompressor()
        return zstandard.ZstdDecompressor(dict_data=zstandard.ZstdCompressionDict(self.dictionary))


# What decoding a damaged document raises.
_DECODE_ERRORS = (ValueError, TypeError, msgpack.UnpackException, sqlite3.Error, MemoryError, RecursionError,
                  EOFError, zstandard.ZstdError)


class _MsgpackSource:
    """A MessagePack document, read from SQLite as a stream."""

    def __init__(self, document):
        self.document = document

    @contextmanager
    def _unpacker(self, offset=0):
        with self.document.stream(offset) as stream:
            yield msgpack.Unpacker(stream, raw=False, strict_map_key=False, max_buffer_size=LARGEST_RECORD)

    def header(self):
        header = {}
        with self._decoding():
            with self._unpacker() as unpacker:
                for _ in range(unpacker.read_map_header()):
                    key = unpacker.unpack()
                    if key in ("frames", "frames_of_interest"):
                        unpacker.skip()
                    else:
                        header[key] = unpacker.unpack()
        return header

    def threads(self, wanted):
        number = self.document.number
        with self._decoding():
            with self._unpacker() as unpacker:
                for _ in range(unpacker.read_map_header()):
                    key = unpacker.unpack()
                    if key == "frames":
                        for _ in range(unpacker.read_map_header()):
                            thread = unpacker.unpack()
                            if wanted(thread):
                                yield from self._thread(thread, unpacker, number)
                            else:
                                unpacker.skip()
                    elif key == "frames_of_interest" and wanted(MAIN):
                        yield from self._thread(MAIN, unpacker, number)
                    else:
                        unpacker.skip()

    def _thread(self, key, unpacker, number):
        """Yields the thread's pair; once resumed, skips the records its
        iterator was not asked for, to reach what follows."""
        run = _Run(self.document, unpacker, number, unpacker.read_array_header())
        yield key, run
        run.skip_rest()

    def record_at(self, offset):
        with self._decoding():
            with self._unpacker(offset) as unpacker:
                return unpacker.unpack()

    def _decoding(self):
        return _Decoding(self.document)


class _Run:
    """An iterator over the records of one thread in a MessagePack
    document; `count` says how many there are."""

    def __init__(self, document, unpacker, number, count):
        self.document, self.unpacker, self.number = document, unpacker, number
        self.count = self.left = count

    def __iter__(self):
        return self

    def __next__(self):
        if not self.left:
            raise StopIteration
        # Not a `with _Decoding`: a try costs nothing until it catches, and
        # this runs for every record.
        try:
            offset = self.unpacker.tell()
            record = self.unpacker.unpack()
        except _DECODE_ERRORS as error:
            raise _Decoding(self.document).failure(error) from error
        self.left -= 1
        return Position(self.number, offset), record

    def skip_rest(self):
        while self.left:
            self.unpacker.skip()
            self.left -= 1


class _Decoding:
    """Turns a decoding failure into a DocumentError naming the document."""

    def __init__(self, document):
        self.document = document

    def __enter__(self):
        return self

    def __exit__(self, exc_type, error, traceback):
        if exc_type is not None and issubclass(exc_type, _DECODE_ERRORS) and not isinstance(error, DocumentError):
            raise self.failure(error) from error
        return False

    def failure(self, error):
        """What to raise for an error met while decoding."""
        if isinstance(error, sqlite3.Error):
            return self.document.database._error(error)
        reason = str(error) or type(error).__name__
        return DocumentError(
            f"document {self.document.number + 1} (stored {self.document.stored_at}) does not decode: {reason}")


_WHITESPACE = re.compile(r"[ \t\n\r]*")


def _json_thread_key(key):
    """A JSON document's thread key (a native thread id, as text) as the
    thread's key."""
    try:
        return int(key)
    except ValueError:
        raise DocumentError(f"thread key {key!r} is not a native thread id") from None


class _Member:
    """An entry of a JSON object, as _JsonSource walks it."""

    __slots__ = ("key", "start", "end")

    def __init__(self, key, start):
        self.key, self.start, self.end = key, start, None


class _JsonSource:
    """A JSON document: its text, walked value by value."""

    def __init__(self, document):
        self.document = document
        self.decoder = json.JSONDecoder()

    def _text(self):
        text = self.document.content()
        if isinstance(text, bytes):
            text = text.decode("utf-8")
        if not isinstance(text, str):
            raise DocumentError(f"document {self.document.number + 1} is not JSON text")
        return text

    def header(self):
        header = {}
        with _Decoding(self.document):
            text = self._text()
            for member in self._members(text):
                if member.key not in ("frames", "frames_of_interest"):
                    header[member.key], member.end = self._value(text, member.start)
        return header

    def threads(self, wanted):
        number = self.document.number
        with _Decoding(self.document):
            text = self._text()
            for member in self._members(text):
                if member.key == "frames":
                    for entry in self._members(text, member.start, member):
                        thread = _json_thread_key(entry.key)
                        if wanted(thread):
                            yield thread, self._records(text, entry, number)
                elif member.key == "frames_of_interest" and wanted(MAIN):
                    yield MAIN, self._records(text, member, number)

    def _records(self, text, member, number):
        for start, record in self._items(text, member):
            yield Position(number, start), record

    def record_at(self, offset):
        with _Decoding(self.document):
            return self._value(self._text(), offset)[0]

    # A value a walker yields is read by its consumer, who then says where it
    # ends, or else skipped (see _end) when the walker is resumed: a thread's
    # records are decoded once, and not scanned again to be passed over.

    def _members(self, text, at=0, whole=None):
        """A _Member for each entry of the object at `at`; `whole`, the
        member that holds the object, learns where it ends."""
        at = self._expect(text, at, "{")
        if self._peek(text, at) != "}":
            while True:
                key, at = self._value(text, at)
                if not isinstance(key, str):
                    raise ValueError(f"an object key at offset {at} is not a string")
                at = self._expect(text, at, ":")
                member = _Member(key, self._skip_space(text, at))
                yield member
                at = self._skip_space(text, member.end if member.end is not None else self._end(text, member.start))
                if self._peek(text, at) == "}":
                    break
                at = self._expect(text, at, ",")
        if whole is not None:
            whole.end = self._expect(text, at, "}")

    def _items(self, text, member):
        """(start, value) for each item of the array that `member` holds:
        decoding an item finds its end, where scanning it first would go
        over it twice. tavi writes no white space between items: the loop
        looks for it only where it finds something else."""
        decode, skip_space = self.decoder.raw_decode, self._skip_space
        with _Decoding(self.document):
            at = self._expect(text, member.start, "[")
            if self._peek(text, at) == "]":
                member.end = self._expect(text, at, "]")
                return
        while True:
            with _Decoding(self.document):
                start = skip_space(text, at)
                try:
                    item, at = decode(text, start)
                except json.JSONDecodeError as error:
                    raise ValueError(f"{error.msg} at offset {error.pos}") from None
            yield start, item
            with _Decoding(self.document):
                following = text[at:at + 1]
                if following not in (",", "]"):
                    at = skip_space(text, at)
                    following = text[at:at + 1]
                if following not in (",", "]"):
                    raise ValueError(f"expected ',' or ']' at offset {at}")
            at += 1
            if following == "]":
                member.end = at
                return

    def _end(self, text, start):
        """Where the value at `start` ends. The items of an array, such as a
        thread's records, are decoded one at a time and dropped: the C
        decoder passes over them faster than a scan in Python would, and
        holds one at most. An object's members are passed over alike."""
        opening = text[start:start + 1]
        if opening not in ("[", "{"):
            return self._value(text, start)[1]
        container = _Member(None, start)
        for _ in self._items(text, container) if opening == "[" else self._members(text, start, container):
            pass
        return container.end

    def _value(self, text, at):
        at = self._skip_space(text, at)
        try:
            return self.decoder.raw_decode(text, at)
        except json.JSONDecodeError as error:
            raise ValueError(f"{error.msg} at offset {error.pos}") from None

    def _expect(self, text, at, token):
        at = self._skip_space(text, at)
        if text[at:at + 1] != token:
            raise ValueError(f"expected {token!r} at offset {at}")
        return at + 1

    def _peek(self, text, at):
        at = self._skip_space(text, at)
        return text[at:at + 1]  # not text[at:][:1], which copies the rest of the document

    @staticmethod
    def _skip_space(text, at):
        return _WHITESPACE.match(text, at).end()


# --- whole traces, for tests and small tools -------------------------------

class StoredTrace(NamedTuple):
    trace_id: str
    format: str  # of the latest document
    stored_at: str  # when the latest document was stored, ISO 8601 in UTC
    documents: int


def list_traces(db_path):
    """A StoredTrace for each trace, the latest stored first."""
    with TraceDatabase(db_path) as database:
        if database.count() == 0:
            return []
        rows = database.query("""
            SELECT latest.trace_id, latest.format, latest.stored_at, per_trace.documents
            FROM (SELECT MAX(id) AS latest_id, COUNT(*) AS documents
                  FROM traces GROUP BY trace_id) AS per_trace
            JOIN traces AS latest ON latest.id = per_trace.latest_id
            ORDER BY per_trace.latest_id DESC
        """)
    return [StoredTrace(*row) for row in rows]


def latest_trace_id(db_path):
    """The id of the trace stored last, or None if there is none."""
    with TraceDatabase(db_path) as database:
        return database.latest_trace_id()


def load_trace_documents(db_path, trace_id):
    """The documents of a trace, each decoded whole, oldest first ([] for
    an unknown trace)."""
    with TraceDatabase(db_path) as database:
        try:
            trace = database.trace(trace_id)
        except UnknownTraceError:
            return []
        return [document.decoded() for document in trace.documents]


# --- summaries ----------------------------------------------------------

_STATE_ENCODER = json.JSONEncoder(default=repr)


class Tally:
    """What a trace's summary counts, document by document: a trace that
    gets one more part is counted for that part alone.  Its state is plain
    data (see state()), which tavi.db keeps beside the trace's rows when it
    stores a document, and the reader when it had to count."""

    def __init__(self, state=None):
        state = state or {}
        self.documents = state.get("documents", 0)
        self.source = state.get("source")
        self.command_line = list(state.get("command_line", ()))
        self.records = state.get("records", 0)
        self.threads = set(state.get("threads", ()))
        self.functions = set(state.get("functions", ()))
        self.tests = dict.fromkeys(state.get("tests", ()))
        self.sql_count = state.get("sql_count", 0)
        self.sql_ms = state.get("sql_ms", 0.0)
        self.exceptions = state.get("exceptions", 0)
        self.logs = state.get("logs", 0)
        self.http_calls = state.get("http_calls", 0)
        # Per thread, the outbound calls under way: one made through a library
        # that sends through another (requests through urllib3) is recorded by
        # both, and counted once, as walk() nests it.
        self.sending = {key: count for key, count in state.get("sending", ())}
        self.first = state.get("first")
        self.last = state.get("last")
        self.request = state.get("request")
        self.request_done = state.get("request_done", False)
        self.task = state.get("task")
        self.unreadable = state.get("unreadable")

    def encoded_state(self):
        """The state as the summaries table keeps it: JSON, a value of another
        type as its repr (a damaged record's)."""
        return _STATE_ENCODER.encode(self.state())

    def state(self):
        return {**vars(self), "threads": sorted(self.threads, key=str), "functions": sorted(self.functions),
                "tests": list(self.tests), "sending": [[key, count] for key, count in self.sending.items() if count]}

    def add(self, document):
        """Counts one more document, the next of the trace; a document that
        does not decode makes the trace unreadable, and nothing after it is
        counted."""
        self.documents += 1
        if self.unreadable is not None:
            return
        try:
            digest = document.digest(self.sql_ms)
            if digest is None:
                if self.documents == 1:
                    header = document.header()
                    self._note_header(header.get("meta"), header.get("command_line_args"))
                for key, records in document.threads():
                    for _, record in records:
                        self.records += 1
                        self.threads.add(key)
                        self._take(key, record)
            else:
                with _Decoding(document):
                    self._take_digest(digest)
        except DocumentError as error:
            self.unreadable = str(error)

    def _note_header(self, meta, argv):
        """What the first document's header says of the run."""
        if isinstance(meta, dict) and isinstance(meta.get("source"), str):
            self.source = meta["source"]
        if isinstance(argv, list):
            self.command_line = [str(argument) for argument in argv]

    def _take_digest(self, digest):
        """Counts a document from what _tavi._document_digest counted of it,
        and the few records it left to Python (see src/utils/document_digest.hpp)."""
        threads, meta, argv, names, first, last, sql_count, sql_ms, exceptions, logs, tests = digest
        if self.documents == 1:
            self._note_header(*(None if item is None else msgpack.unpackb(item, raw=False, strict_map_key=False)
                                for item in (meta, argv)))
        for key, records, others in threads:
            key = MAIN if key is None else msgpack.unpackb(key, raw=False, strict_map_key=False)
            self.records += records
            if records:
                self.threads.add(key)
            if others:
                unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=len(others))
                unpacker.feed(others)
                for record in unpacker:
                    self._take(key, record)
        self.functions |= names
        for timestamp in (first, last):
            self._note_time(timestamp)
        self.sql_count += sql_count
        self.sql_ms = sql_ms
        self.exceptions += exceptions
        self.logs += logs
        for test in tests:
            self.tests.setdefault(test)

    def _note_time(self, timestamp):
        if timestamp is not None:
            if self.first is None or timestamp < self.first:
                self.first = timestamp
            if self.last is None or timestamp > self.last:
                self.last = timestamp

    def _take(self, key, record):
        if not isinstance(record, dict):
            return
        self._note_time(seconds(record.get("timestamp")))
        kind = record.get("type")
        if kind == "frame":
            name = record.get("qualname") or record.get("co_name")
            if isinstance(name, str):
                self.functions.add(name)
        elif kind == "sql":
            if record.get("event") == "call":
                self.sql_count += 1
            elif isinstance(record.get("duration_ms"), (int, float)):
                self.sql_ms += record["duration_ms"]
        elif kind in ("exception", "raised"):
            self.exceptions += 1
        elif kind == "log":
            self.logs += 1
        elif kind == "http_request":
            if not self.sending.get(key):
                self.http_calls += 1
            self.sending[key] = self.sending.get(key, 0) + 1
        elif kind == "http_response" and self.sending.get(key):
            self.sending[key] -= 1
        elif kind == "start_test" and isinstance(record.get("test"), str):
            self.tests.setdefault(record["test"])
        elif kind == "worker_task":
            self._note_task(record)
        elif kind in ("django_request", "django_response") and not self.request_done:
            self._note_request(record)
            self.request_done = kind == "django_response"

    def _note_task(self, record):
        """The task of the trace, from its start and end records."""
        if self.task is None:
            self.task = dict.fromkeys(("task", "id", "framework", "state", "duration_ms"))
        elif self.task.get("state") is not None:
            return
        for key in self.task:
            if self.task[key] is None and record.get(key) is not None:
                self.task[key] = _plain(record[key])

    def _note_request(self, record):
        """The first request of the trace, from its request and response records."""
        if self.request is None:
            self.request = dict.fromkeys(("method", "path", "status", "view", "duration_ms"))
        for key, value in self.request.items():
            if value is None and record.get(key) is not None:
                self.request[key] = _plain(record[key])

    def summary(self, trace_id, stored_at, doc_format, size):
        """The TraceSummary of the documents counted, the latest stored at
        `stored_at` in `doc_format`, `size` bytes stored in all."""
        summary = TraceSummary(
            trace_id, stored_at, self.documents, doc_format, size, source=self.source,
            command_line=list(self.command_line), request=None if self.request is None else dict(self.request),
            task=None if self.task is None else dict(self.task),
            tests=list(self.tests), threads=len(self.threads), records=self.records, sql_count=self.sql_count,
            sql_ms=round(self.sql_ms, 3), exceptions=self.exceptions, logs=self.logs, http_calls=self.http_calls,
            unreadable=self.unreadable, functions=frozenset(self.functions))
        if self.first is not None:
            summary.started = self.first
            summary.duration_ms = round((self.last - self.first) * 1000, 3)
        return summary


def _plain(value):
    """A recorded value as the state of a Tally keeps it: JSON's own types,
    anything else as its text."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    return repr(value)


def summarize(trace):
    """A TraceSummary, from one pass over every record."""
    tally = Tally()
    for document in trace.documents:
        tally.add(document)
    last = trace.documents[-1]
    return tally.summary(trace.trace_id, last.stored_at, last.format,
                         sum(document.size for document in trace.documents))

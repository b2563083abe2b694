"""Keep trace documents in an SQLite database (tavi.reader reads them back).

Every saved document gets a row of its own in the ``traces`` table.  A trace
id may come back: a profiler that saves twice without starting a new trace
sends a second document with the records made in between, so rows are never
replaced, and a trace is all the rows with its id, in the order they were
stored.

Saving is on the way of every request a Django project serves under tavi, so
it costs little: each thread keeps its connection open from one save to the
next (one per thread, to the database it saved to last), and the database is
in WAL mode with ``synchronous=NORMAL``.  A save then appends to the
write-ahead log without waiting for the disk; the log is synced when it is
copied back into the database.  A trace that was stored survives a crash of
the program; after a crash of the whole machine or a power cut, the traces
stored in the last moments before it may be missing, and the database is still
intact.  A trace records a run to look at later: losing the last few of them
to a power cut is worth the fraction of a request each save no longer takes.
"""

import json
import os
import shutil
import sqlite3
import struct
import threading
import time
from pathlib import Path

import zstandard

from tavi.failures import stderr

__all__ = ["STORAGE_VERSION", "StorageError", "save_trace_in_sqlite"]

# The layout of the database, kept in SQLite's user_version: a reader
# refuses a database laid out by a newer tavi instead of misreading it.
# 1: documents as they are. 2: documents compressed (see _compressed), how
# each row is stored said by its own columns. 3: as 2, with a zstd
# dictionary (see Dictionary) that the documents stored after it use.
STORAGE_VERSION = 3

_CREATE_TABLE = """
CREATE TABLE IF NOT EXISTS traces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    format TEXT NOT NULL CHECK (format IN ('msgpack', 'json')),
    document BLOB NOT NULL,
    stored_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    encoding TEXT CHECK (encoding IS NULL OR encoding = 'zstd'),
    chunks BLOB,
    size INTEGER
)
"""
_CREATE_INDEX = "CREATE INDEX IF NOT EXISTS traces_by_trace_id ON traces (trace_id)"
# What `list` shows of each trace, counted as its documents are stored, so
# that listing reads these rows and no document: `tally` is the state of a
# tavi.reader.Tally (JSON), which the next part of the trace adds to. A row
# stands for its trace only while it names the trace's latest row, its count
# of documents and their size as stored: a document stored by an earlier
# tavi, or removed or changed since, makes the reader count again (and keep
# the new row). Older readers of this layout never look at the
# table, so adding it changes no storage version.
CREATE_SUMMARIES = """
CREATE TABLE IF NOT EXISTS summaries (
    trace_id TEXT PRIMARY KEY,
    last_row INTEGER NOT NULL,
    documents INTEGER NOT NULL,
    stored_at TEXT NOT NULL,
    format TEXT NOT NULL,
    size INTEGER NOT NULL,
    source TEXT,
    tally TEXT NOT NULL
)
"""
KEEP_SUMMARY = """
INSERT INTO summaries (trace_id, last_row, documents, stored_at, format, size, source, tally)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (trace_id) DO UPDATE SET
    last_row = excluded.last_row, documents = excluded.documents, stored_at = excluded.stored_at,
    format = excluded.format, size = excluded.size, source = excluded.source, tally = excluded.tally
WHERE excluded.last_row >= summaries.last_row
"""
# The trace's row stored before a row, and its kept summary, if any (the
# trace id, the row, the trace id): one statement, for a save's time.
_LATEST_SUMMARY = """
SELECT (SELECT MAX(id) FROM traces WHERE traces.trace_id = ? AND id < ?), last_row, documents, size, tally
FROM (SELECT 1) LEFT JOIN summaries ON summaries.trace_id = ?
"""
# The database's zstd dictionary: one row at most, its id the one its frames
# name. It is never changed once stored.
CREATE_DICTIONARIES = "CREATE TABLE IF NOT EXISTS dictionaries (id INTEGER PRIMARY KEY, data BLOB NOT NULL)"
DICTIONARY_DATA = "SELECT data FROM dictionaries ORDER BY id LIMIT 1"
_STORE_DICTIONARY = ("INSERT INTO dictionaries (id, data) SELECT ?, ? "
                     "WHERE NOT EXISTS (SELECT 1 FROM dictionaries)")
# A database of storage version 1 has the first five columns only: it is
# written as it was, never changed to the new layout.
_INSERT_PLAIN = "INSERT INTO traces (trace_id, format, document) VALUES (?, ?, ?)"
# The new layout's rows are counted into their trace's summary, which wants the row's time.
_INSERT = ("INSERT INTO traces (trace_id, format, document, encoding, chunks, size) VALUES (?, ?, ?, ?, ?, ?) "
           "RETURNING id, stored_at")
# A document this large (a part of a long run's trace) is written into room
# made for it, not bound to the statement: a statement kept prepared keeps
# the values last bound to it, and the connection of every thread that
# saved a part would keep a copy of it.
_INSERT_PLAIN_ROOM = "INSERT INTO traces (trace_id, format, document) VALUES (?, ?, zeroblob(?))"
_INSERT_ROOM = ("INSERT INTO traces (trace_id, format, document, encoding, chunks, size) "
                "VALUES (?, ?, zeroblob(?), ?, ?, ?) RETURNING id, stored_at")
_WRITTEN_IN_PLACE = 1024 * 1024

# Documents are compressed with zstd, in frames of CHUNK_BYTES of the
# document each, so that a reader finds a record by its offset in the
# document without decompressing what comes before its frame: the row's
# `chunks` holds each frame's compressed size (4 bytes, little-endian),
# `size` the document's own. Level 1: traces of real runs compress 17 to 49
# times at it, at a few hundred megabytes a second, and higher levels
# gain little on them.
CHUNK_BYTES = 1024 * 1024
COMPRESSION_LEVEL = 1
# Pages of 4 KiB, SQLite's own size. A commit writes every page it changed
# whole into the log: a request's save changes five (the document's row,
# the index of trace ids, the summary's row and its key, the row counter)
# for a document that compresses to a few kilobytes, and 16 KiB pages made
# it write 80 KiB; with 4 KiB it costs 50 us less. A large part, on tavi's
# own thread, takes no longer with the smaller pages. A database that
# exists keeps its page size (it is fixed once the file has content): the
# 16 KiB of those made before are left as they are.
_PAGE_SIZE = 4096
_SET_UP = (f"PRAGMA page_size = {_PAGE_SIZE}", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL")
# A checkpoint (the log copied back into the database, both synced) runs
# once the log passes 16 MiB, four times SQLite's default of 1,000 pages of
# 4 KiB: the syncs, which take milliseconds whatever they write, come four
# times less often, for a log file that stays that large on disk.
_LOG_BYTES_BEFORE_CHECKPOINT = 16 * 1024 * 1024


# Sizes past which a run, and `list`, say that the traces grow large: a
# traced test suite can write gigabytes, and a full disk fails more than the
# traces.
WARN_TRACE_BYTES = 1 << 30
WARN_DATABASE_BYTES = 10 << 30
WARN_FREE_BYTES = 2 << 30


# The free room a save leaves on the database's disk: a save that would
# leave less stores nothing, and recording stops (see DiskNearlyFull).
# Half the room below which a run warns, so that the warning comes first;
# TAVI_KEEP_FREE_BYTES, or `run --keep-free-bytes`, sets it.
KEEP_FREE_BYTES = 1 << 30


def keep_free_bytes():
    """The free room that saves leave on a database's disk: what `run
    --keep-free-bytes` set, else TAVI_KEEP_FREE_BYTES when it is a number of
    bytes, else KEEP_FREE_BYTES."""
    if disk_nearly_full.keep_free is not None:
        return disk_nearly_full.keep_free
    setting = os.environ.get("TAVI_KEEP_FREE_BYTES", "")
    return int(setting) if setting.isdigit() else KEEP_FREE_BYTES


class DiskNearlyFull:
    """The databases whose disk a save found nearly full, in this process:
    nothing more is stored in them, recording into them stops (the
    profilers that record for one are told, by the functions passed to
    when_full()), and the program goes on. Said once on stderr when it
    happens, and by `run` at the end."""

    def __init__(self):
        self._stopped = {}  # database path -> the line that said so
        self._listeners = []
        self._lock = threading.Lock()
        self.keep_free = None  # bytes, when set for the whole process (run --keep-free-bytes)

    def when_full(self, listener):
        """listener(path) is called with the database's absolute path when
        its disk fills up (once, however often it is passed here)."""
        if listener not in self._listeners:
            self._listeners.append(listener)

    def stopped(self, path):
        """The line that said why saves into `path` store nothing, or None."""
        return self._stopped.get(os.path.abspath(path))

    def refuses(self, path, trace_id, document_bytes):
        """Whether a document of that size must not go into `path`: the
        disk would keep less than keep_free_bytes() free, or was found so
        by an earlier save."""
        path = os.path.abspath(path)
        if path in self._stopped:
            return True
        keep = keep_free_bytes()
        try:
            free = shutil.disk_usage(os.path.dirname(path)).free
        except OSError:
            return False  # a folder still to make: the save says what is wrong
        if free - document_bytes >= keep:
            return False
        with self._lock:
            if path in self._stopped:
                return True
            self._stopped[path] = line = (
                f"tavi: recording stopped: the disk that holds {path} has {size_text(free)} free, and tavi "
                f"keeps {size_text(keep)} free (run --keep-free-bytes, TAVI_KEEP_FREE_BYTES); trace {trace_id} "
                f"and the others keep what was stored before, and the program goes on")
        print(line, file=stderr(), flush=True)
        for listener in self._listeners:
            listener(path)
        return True


disk_nearly_full = DiskNearlyFull()


def size_text(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} bytes"


def size_warnings(db_path, trace_id=None, *, trace_bytes=WARN_TRACE_BYTES, database_bytes=WARN_DATABASE_BYTES,
                  free_bytes=WARN_FREE_BYTES):
    """The lines that say what grew past its size to warn at: the trace (as
    stored), the database with its write-ahead log, the free room on its
    disk. None for a database that cannot be read."""
    path = Path(db_path)
    lines = []
    try:
        if trace_id is not None:
            connection = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True, timeout=5)
            try:
                (stored,), = connection.execute(
                    "SELECT COALESCE(SUM(length(document)), 0) FROM traces WHERE trace_id = ?", (trace_id,)).fetchall()
            finally:
                connection.close()
            if stored > trace_bytes:
                lines.append(f"tavi: trace {trace_id} takes {size_text(stored)} in {path}, more than "
                             f"{size_text(trace_bytes)}: --max-value-bytes, --include and --ignore keep a trace smaller")
        taken = sum(os.path.getsize(part) for part in (path, Path(f"{path}-wal")) if part.exists())
        if taken > database_bytes:
            lines.append(f"tavi: {path} takes {size_text(taken)}, more than {size_text(database_bytes)}: remove "
                         f"the traces you no longer need (or the file, with its -wal and -shm files)")
        free = shutil.disk_usage(path.parent).free
        if free < free_bytes:
            lines.append(f"tavi: the disk that holds {path} has {size_text(free)} free")
    except (OSError, sqlite3.Error):
        return None
    return lines


class StorageError(Exception):
    """The database did not take a save's trace documents; why is the
    exception's ``__cause__`` (an ``sqlite3.Error`` or an ``OSError``, as a
    rule).  The records are not lost: they wait, up to the profiler's
    ``max_pending_bytes``, and a later save stores them first.  A database
    that refuses twice in a row is asked again only every few seconds,
    meanwhile a save raises this at once."""


def save_trace_in_sqlite(db_path, trace_id, timeout=60, msgpack=None, json_string=None):
    """Store one trace document, given as either ``msgpack`` or ``json_string``.

    The database and its folders are created when missing.  ``timeout`` is
    how many seconds to wait for another process holding the database.  A
    document that would leave its disk with less than keep_free_bytes()
    free is not stored, nor any later one of this process (see
    DiskNearlyFull).
    """
    if not isinstance(trace_id, str):
        raise TypeError(f"trace_id must be a str, not {type(trace_id).__name__}")
    doc_format, document = _document(msgpack, json_string)
    if disk_nearly_full.refuses(db_path, trace_id, len(document)):
        return
    kept = _kept()
    connection = kept.get(Path(db_path), timeout)
    try:
        if kept.compressing:
            size = len(document)
            kept.look_for_dictionary(size)
            stored, chunks = _compressed(document if doc_format == "msgpack" else document.encode("utf-8"),
                                         kept.compressor())
            columns = ("zstd", chunks, size)
            insert, insert_room = _INSERT, _INSERT_ROOM
        else:
            stored = document
            columns = ()
            insert, insert_room = _INSERT_PLAIN, _INSERT_PLAIN_ROOM
        with connection:  # commits, or rolls back on an error
            if isinstance(stored, bytes) and len(stored) >= _WRITTEN_IN_PLACE:
                cursor = connection.execute(insert_room, (trace_id, doc_format, len(stored), *columns))
                row, stored_at = cursor.fetchone() if kept.compressing else (cursor.lastrowid, None)
                with connection.blobopen("traces", "document", row) as blob:
                    blob.write(stored)
            else:
                cursor = connection.execute(insert, (trace_id, doc_format, stored, *columns))
                row, stored_at = cursor.fetchone() if kept.compressing else (cursor.lastrowid, None)
            if kept.compressing:
                try:
                    _add_to_summary(connection, trace_id, row, stored_at, doc_format, document, len(stored))
                except (ValueError, TypeError, AttributeError, KeyError):
                    pass  # a kept summary that does not load: the reader counts the trace again
    except BaseException:
        # Whatever went wrong, the next save starts on a new connection.
        kept.forget()
        raise


def _add_to_summary(connection, trace_id, row, stored_at, doc_format, document, stored_size):
    """Counts the document stored as `row` into its trace's summary, when
    that summary counts every document stored before it; otherwise the
    reader counts them all when it next lists the trace."""
    from tavi.reader import Tally, UnstoredDocument

    try:
        (previous, last_row, documents, size, state), = connection.execute(_LATEST_SUMMARY, (trace_id, row, trace_id))
    except sqlite3.OperationalError:
        # The table was dropped since this connection made it: a save makes it again.
        connection.execute(CREATE_SUMMARIES)
        previous, last_row, documents, size, state = connection.execute(_LATEST_SUMMARY, (trace_id, row, trace_id)).fetchone()
    if state is not None:
        if last_row != previous:
            return
        tally = Tally(json.loads(state))
    elif previous is None:
        documents, size, tally = 0, 0, Tally()
    else:
        return
    tally.add(UnstoredDocument(documents, doc_format, document, stored_at))
    connection.execute(KEEP_SUMMARY, (trace_id, row, documents + 1, stored_at, doc_format, size + stored_size,
                                      tally.source, tally.encoded_state()))


class Dictionary:
    """How a database of storage version 3 gets its zstd dictionary.

    A small document (a request's, a test's) compresses 3 to 19 times on
    its own, and a sixth to a third better with a dictionary of what the
    database's documents have in common: their keys, the project's names
    and paths.
    The dictionary is trained from the database's first SAMPLES documents
    of at most SAMPLE_BYTES, once there are that many, by the save that
    finds them (it takes that save some 20 to 50 ms, once per database),
    and kept in the database, so that it goes with the traces it decodes.
    The documents stored before it stay as they were; a database made by an
    earlier tavi (storage version 2) never gets one.
    """

    SAMPLES = 16
    SAMPLE_BYTES = 1024 * 1024
    SIZE = 16 * 1024

    @staticmethod
    def stored(connection):
        """The database's dictionary, or None."""
        data = dictionary_data(connection.execute(DICTIONARY_DATA).fetchall())
        return None if data is None else zstandard.ZstdCompressionDict(data)

    @classmethod
    def trained(cls, connection):
        """A dictionary trained from the first small documents, stored, or
        the one another connection stored first; None while there are too
        few of them, or when they do not train (too small, or unreadable)."""
        rows = connection.execute(
            "SELECT document FROM traces WHERE encoding = 'zstd' AND size <= ? ORDER BY id LIMIT ?",
            (cls.SAMPLE_BYTES, cls.SAMPLES)).fetchall()
        if len(rows) < cls.SAMPLES:
            return None
        # Stored before any dictionary: none decodes them.
        decompressor = zstandard.ZstdDecompressor()
        try:
            samples = [decompressor.stream_reader(document, read_across_frames=True).read() for document, in rows]
            trained = zstandard.train_dictionary(cls.SIZE, samples, level=COMPRESSION_LEVEL)
        except (zstandard.ZstdError, TypeError):
            return None
        with connection:
            connection.execute(_STORE_DICTIONARY, (trained.dict_id(), trained.as_bytes()))
        return cls.stored(connection)


def dictionary_data(rows):
    """The dictionary's bytes from the rows of DICTIONARY_DATA; None when
    there is none, or when what is stored is no bytes (a damaged row)."""
    return rows[0][0] if rows and isinstance(rows[0][0], bytes) else None


def _compressed(document, compressor):
    """The document as zstd frames of CHUNK_BYTES each, and their sizes.
    zstandard lets the interpreter lock go while it compresses."""
    frames = [compressor.compress(document[start:start + CHUNK_BYTES])
              for start in range(0, max(len(document), 1), CHUNK_BYTES)]
    return b"".join(frames), struct.pack(f"<{len(frames)}I", *map(len, frames))


def _document(msgpack, json_string):
    if (msgpack is None) == (json_string is None):
        raise ValueError("pass the trace document as exactly one of msgpack= or json_string=")
    if msgpack is not None:
        if not isinstance(msgpack, (bytes, bytearray, memoryview)):
            raise TypeError(f"msgpack must be bytes, not {type(msgpack).__name__}")
        return "msgpack", bytes(msgpack)
    if not isinstance(json_string, str):
        raise TypeError(f"json_string must be a str, not {type(json_string).__name__}")
    return "json", json_string


class _KeptConnection:
    """A thread's connection, kept from one save to the next.

    It serves while the path names the same file it was opened on: a
    database deleted or replaced meanwhile gets a new connection (to a new
    file, in the first case), and so does another path.  A forked child
    never uses its parent's connection: SQLite's locks would not cover it.
    """

    # On the class, so that they are still there when a thread's instance
    # goes while the interpreter clears this module on its way out.
    _getpid = staticmethod(os.getpid)
    _inherited = []  # connections a forked child has from its parent

    def __init__(self):
        self.connection = None
        self.pid = self._getpid()
        self.path = self.file_id = self.timeout = None
        self.compressing = False  # a database of the old layout is written as it was
        self._compressor = None
        self.learns_dictionary = False  # of storage version 3, with no dictionary yet
        self._dictionary = None
        self._saves_before_looking = 0

    def compressor(self):
        """The thread's zstd compressor: one made for every save would cost a
        small document's save more than compressing it."""
        if self._compressor is None:
            self._compressor = zstandard.ZstdCompressor(level=COMPRESSION_LEVEL, write_content_size=True,
                                                        dict_data=self._dictionary)
        return self._compressor

    def look_for_dictionary(self, document_bytes):
        """Before a small document's save: takes the database's dictionary
        once it has one, or trains it once it has the documents to (see
        Dictionary), looking every Dictionary.SAMPLES small saves."""
        if not self.learns_dictionary or document_bytes > Dictionary.SAMPLE_BYTES:
            return
        if self._saves_before_looking > 0:
            self._saves_before_looking -= 1
            return
        self._saves_before_looking = Dictionary.SAMPLES - 1
        try:
            self._take_dictionary(Dictionary.stored(self.connection) or Dictionary.trained(self.connection))
        except sqlite3.Error:
            pass  # busy, or the disk full: the document goes without, and the next look may find it

    def _take_dictionary(self, dictionary):
        if dictionary is not None:
            self._dictionary, self._compressor, self.learns_dictionary = dictionary, None, False

    def get(self, path, timeout):
        if self.pid != self._getpid():
            self._leave_to_parent()
        if self.connection is not None and path != self.path:
            self.forget()
        elif self.connection is not None and _file_id(path) != self.file_id:
            self._let_go_of_moved_file()
        if self.connection is None:
            self._open(path, timeout)
        elif timeout != self.timeout:
            self.connection.execute(f"PRAGMA busy_timeout = {round(timeout * 1000)}")
            self.timeout = timeout
        return self.connection

    def _open(self, path, timeout):
        path.parent.mkdir(parents=True, exist_ok=True)
        # Closed where it was opened, but at exit: the interpreter frees the
        # connections of the threads still running then from its main thread.
        connection = sqlite3.connect(path, timeout=timeout, check_same_thread=False)
        try:
            _set_up(connection, timeout)
            (page_size,), = connection.execute("PRAGMA page_size").fetchall()
            pages = _LOG_BYTES_BEFORE_CHECKPOINT // page_size
            connection.execute(f"PRAGMA wal_autocheckpoint = {pages}").fetchall()
            with connection:
                connection.execute(_CREATE_TABLE)
                connection.execute(_CREATE_INDEX)
                columns = {row[1] for row in connection.execute("PRAGMA table_info(traces)")}
                if "encoding" in columns:
                    connection.execute(CREATE_SUMMARIES)
                # Marks a database this tavi created; one a newer tavi made keeps its mark.
                (version,), = connection.execute("PRAGMA user_version").fetchall()
                dictionary = None
                if version == 0:
                    version = STORAGE_VERSION
                    connection.execute(f"PRAGMA user_version = {version}")
                if version >= 3:
                    connection.execute(CREATE_DICTIONARIES)
                    dictionary = Dictionary.stored(connection)
            file_id = _file_id(path)
        except BaseException:
            connection.close()
            raise
        self.connection, self.path, self.file_id, self.timeout = connection, path, file_id, timeout
        self.compressing = "encoding" in columns
        self._dictionary, self._compressor, self._saves_before_looking = None, None, 0
        self.learns_dictionary = self.compressing and version >= 3
        if self.learns_dictionary:
            self._take_dictionary(dictionary)

    def _let_go_of_moved_file(self):
        # SQLite keeps the write-ahead log of a file that was deleted or
        # renamed while open, and a database created at its path would take
        # that log for its own: it is emptied into the file it belongs to
        # first.  Another connection still reading that file can keep it
        # from being emptied; that one leaves it as SQLite would.
        try:
            self.connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
        except sqlite3.Error:
            pass
        self.forget()

    def forget(self):
        connection, self.connection = self.connection, None
        if connection is not None:
            connection.close()

    def _leave_to_parent(self):
        # Closing it here could undo the parent's work (SQLite checkpoints
        # and removes the write-ahead log when it thinks it closes the last
        # connection): the child lets go of it, and keeps it referenced so
        # that it stays open while the child runs.
        if self.connection is not None:
            self._inherited.append(self.connection)
        self.connection, self.pid = None, self._getpid()

    def __del__(self):
        # When its thread ends; in a forked child, also for each thread of
        # the parent's that did not come along.
        if self.pid == self._getpid():
            self.forget()
        else:
            self._leave_to_parent()


def _set_up(connection, timeout):
    """Switches the database to WAL mode, and the rest of _SET_UP.

    Switching the mode takes the database for itself, and SQLite answers at
    once when another connection holds it (processes creating one new
    database together): it is tried again until ``timeout`` has passed, as
    any other statement would wait.
    """
    deadline = time.monotonic() + timeout
    pause = 0.001
    while True:
        try:
            for statement in _SET_UP:
                connection.execute(statement).fetchall()
            return
        except sqlite3.OperationalError as error:
            held = (error.sqlite_errorcode & 0xFF) in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)
            if not held or time.monotonic() >= deadline:
                raise
        time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
        pause = min(2 * pause, 0.05)


def _file_id(path):
    try:
        found = os.stat(path)
    except FileNotFoundError:
        return None
    return found.st_dev, found.st_ino


_per_thread = threading.local()


def _kept():
    """The calling thread's _KeptConnection."""
    try:
        return _per_thread.kept
    except AttributeError:
        _per_thread.kept = _KeptConnection()
        return _per_thread.kept

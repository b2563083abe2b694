"""Keep trace documents in an SQLite database, and read them back.

Every saved document gets a row of its own in the ``traces`` table.  A trace
id may come back: a profiler that saves twice without starting a new trace
sends a second document with the records made in between, so rows are never
replaced, and a trace is all the rows with its id, in the order they were
stored.
"""

import errno
import json
import sqlite3
from contextlib import closing
from pathlib import Path
from typing import NamedTuple

from msgpack import unpackb

__all__ = [
    "TraceSummary",
    "latest_trace_id",
    "list_traces",
    "load_trace_documents",
    "save_trace_in_sqlite",
]

READ_TIMEOUT = 30

_CREATE_TABLE = """
CREATE TABLE IF NOT EXISTS traces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    format TEXT NOT NULL CHECK (format IN ('msgpack', 'json')),
    document BLOB NOT NULL,
    stored_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
)
"""
_CREATE_INDEX = "CREATE INDEX IF NOT EXISTS traces_by_trace_id ON traces (trace_id)"
_INSERT = "INSERT INTO traces (trace_id, format, document) VALUES (?, ?, ?)"


class TraceSummary(NamedTuple):
    trace_id: str
    format: str  # of the latest document
    stored_at: str  # when the latest document was stored, ISO 8601 in UTC
    documents: int


def save_trace_in_sqlite(db_path, trace_id, timeout=60, msgpack=None, json_string=None):
    """Store one trace document, given as either ``msgpack`` or ``json_string``.

    The database and its folders are created when missing.  ``timeout`` is
    how many seconds to wait for another process holding the database.
    """
    if not isinstance(trace_id, str):
        raise TypeError(f"trace_id must be a str, not {type(trace_id).__name__}")
    doc_format, document = _document(msgpack, json_string)
    path = Path(db_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with closing(sqlite3.connect(path, timeout=timeout)) as connection:
        with connection:  # commits, or rolls back on an error
            connection.execute(_CREATE_TABLE)
            connection.execute(_CREATE_INDEX)
            connection.execute(_INSERT, (trace_id, doc_format, document))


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


def list_traces(db_path):
    """Return a TraceSummary for each trace, the latest stored first."""
    rows = _query(db_path, """
        SELECT latest.trace_id, latest.format, latest.stored_at, per_trace.documents
        FROM (SELECT MAX(id) AS latest_id, COUNT(*) AS documents
              FROM traces GROUP BY trace_id) AS per_trace
        JOIN traces AS latest ON latest.id = per_trace.latest_id
        ORDER BY per_trace.latest_id DESC
    """)
    return [TraceSummary(*row) for row in rows]


def latest_trace_id(db_path):
    """Return the id of the trace stored last, or None if there is none."""
    rows = _query(db_path, "SELECT trace_id FROM traces ORDER BY id DESC LIMIT 1")
    return rows[0][0] if rows else None


def load_trace_documents(db_path, trace_id):
    """Return the decoded documents saved under ``trace_id``, oldest first."""
    rows = _query(
        db_path, "SELECT format, document FROM traces WHERE trace_id = ? ORDER BY id", (trace_id,)
    )
    return [_decode(doc_format, document) for doc_format, document in rows]


def _decode(doc_format, document):
    if doc_format == "msgpack":
        return unpackb(document, raw=False, strict_map_key=False)
    if doc_format == "json":
        return json.loads(document)
    raise ValueError(f"unknown trace document format {doc_format!r}")


def _query(db_path, sql, parameters=()):
    """Run a query on an existing database, which is opened read-only."""
    path = Path(db_path)
    if not path.exists():
        raise FileNotFoundError(errno.ENOENT, "no trace database here", str(path))
    # Read-only: should the file vanish meanwhile, SQLite must not recreate it.
    uri = f"{path.resolve().as_uri()}?mode=ro"
    with closing(sqlite3.connect(uri, uri=True, timeout=READ_TIMEOUT)) as connection:
        if not _has_traces_table(connection):  # no trace saved yet
            return []
        return connection.execute(sql, parameters).fetchall()


def _has_traces_table(connection):
    found = connection.execute(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'traces'"
    ).fetchone()
    return found is not None

"""Traces stored by tavi's Django middleware, read back for the tests."""

import os
import time

from hook_support import summary, unstamped
from tavi.reader import list_traces, load_trace_documents


def stored_traces(db_path):
    """The traces in db_path, oldest first."""
    traces = list_traces(db_path)[::-1] if os.path.exists(db_path) else []
    return [Trace(db_path, listed) for listed in traces]


def wait_for_traces(db_path, count, timeout=30):
    """The traces in db_path once there are `count` of them (a server saves
    a trace after the response went out)."""
    deadline = time.monotonic() + timeout
    while True:
        traces = stored_traces(db_path)
        if len(traces) >= count or time.monotonic() > deadline:
            assert len(traces) == count, f"{len(traces)} traces stored, {count} expected"
            return traces
        time.sleep(0.05)


class Trace:
    def __init__(self, db_path, listed):
        self.id = listed.trace_id
        self.format = listed.format
        self.documents = load_trace_documents(db_path, listed.trace_id)

    @property
    def records(self):
        """The records of the main buffer; the middleware never profiles other threads."""
        (document,) = self.documents
        assert document["frames"] == {}
        return unstamped(document["frames_of_interest"])

    @property
    def records_of_every_thread(self):
        """The records of every buffer: a request followed into other threads."""
        records = []
        for document in self.documents:
            records += document["frames_of_interest"]
            for thread_records in document["frames"].values():
                records += thread_records
        return records

    def buffers_keep_to_one_thread(self):
        """Whether each buffer of each document holds the frames of one thread only."""
        return all(
            len({r["thread_native_id"] for r in records if r["type"] == "frame"}) <= 1
            for document in self.documents
            for records in [document["frames_of_interest"], *document["frames"].values()]
        )

    def of_type(self, record_type):
        return [record for record in self.records if record.get("type") == record_type]


def short(records):
    return [
        (record["type"], record["event"]) if record["type"] not in ("frame", "hook") else item
        for record, item in zip(records, summary(records))
    ]


def frames(records):
    return [record for record in records if record["type"] == "frame"]



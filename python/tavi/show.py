"""The list and show commands."""

import sys

from tavi.db import load_trace_documents
from tavi.reader import TraceDatabase
from tavi.utils import format_trace


def list_command(options):
    with TraceDatabase(options.db) as database:
        page, total = database.summaries((options.page - 1) * options.limit, options.limit,
                                         text=options.filter, source=options.source)
    if not total:
        print(f"no traces in {options.db}")
    for summary in page:
        print(f"{summary.trace_id}  {summary.stored_at}  {summary.description()}")
    return 0


def show_command(options):
    with TraceDatabase(options.db) as database:
        trace_id = options.trace_id or database.latest_trace_id()
        if trace_id is None:
            print(f"no traces in {options.db}", file=sys.stderr)
            return 1
        database.trace(trace_id)
    print(format_trace(trace_id, load_trace_documents(options.db, trace_id)))
    return 0

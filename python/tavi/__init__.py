"""tavi records the calls and returns of a Python program's own code.

    import tavi

    with tavi.Profiler(".tavi/traces.sqlite3") as profiler:
        main()

or ``python -m tavi run script.py``; ``python -m tavi show`` prints the
latest trace.

PYTEST_DONT_REWRITE: tavi's pytest plugin makes pytest mark this package for
assertion rewriting, and under ``python -m tavi run -m pytest`` the package
is imported before pytest starts; the marker keeps pytest from warning (an
error in projects that turn warnings into errors) about a package it never
needed to rewrite.
"""

import os

from tavi.version import __version__

DEFAULT_DB_PATH = os.path.join(".tavi", "traces.sqlite3")

__all__ = ["DEFAULT_DB_PATH", "Profiler", "StorageError", "new_trace_id", "__version__"]


def __getattr__(name):
    # The profiler machinery is imported on first use, so that importing the
    # package (pytest does, for the plugin, in every session) stays cheap.
    if name in ("Profiler", "new_trace_id"):
        from tavi import profiler

        return getattr(profiler, name)
    if name == "StorageError":
        from tavi.db import StorageError

        return StorageError
    raise AttributeError(f"module 'tavi' has no attribute {name!r}")

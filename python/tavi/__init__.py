"""tavi records the calls and returns of a Python program's own code.

    import tavi

    with tavi.Profiler(".tavi/traces.sqlite3") as profiler:
        main()

or ``python -m tavi run script.py``; ``python -m tavi show`` prints the
latest trace.
"""

from tavi.profiler import DEFAULT_DB_PATH, Profiler, new_trace_id
from tavi.version import __version__

__all__ = ["DEFAULT_DB_PATH", "Profiler", "new_trace_id", "__version__"]

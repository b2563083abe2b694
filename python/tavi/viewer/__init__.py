"""tavi's local web viewer: ``python -m tavi serve`` shows the traces of a
database in the browser, read-only, on 127.0.0.1 unless told otherwise."""

import ipaddress
import os
import sys

from tavi.reader import TraceDatabase

# Waitress's worker threads: a big trace's index is built by one of them
# while the others go on answering.
THREADS = 4


def serve_command(options):
    """Serves options.db at options.host:options.port until Ctrl-C; returns
    the exit status. A database that cannot be read raises the reader's
    TraceDatabaseError before anything is served."""
    if not _is_loopback(options.host) and not options.public:
        print(f"python -m tavi serve: {options.host} is not a loopback address, and the traces hold the "
              "program's arguments and local variables; add --public to serve them there anyway",
              file=sys.stderr)
        return 2
    path = os.path.abspath(options.db)
    database = TraceDatabase(path)  # says now, in one line, why the database cannot be read

    import waitress

    from tavi.viewer.app import Viewer

    application = Viewer(database, options.host, options.public)
    server = waitress.create_server(application, host=options.host, port=options.port, threads=THREADS, ident="tavi")
    if options.public:
        print(f"tavi: warning: serving on {options.host}: anyone who reaches it can read the traces, "
              "with the program's arguments and local variables", file=sys.stderr)
    print(f"tavi: serving {path} at {_url(options.host, server.effective_port)} (Ctrl-C to stop)", flush=True)
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()
        database.close()
    return 0


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _url(host, port):
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"

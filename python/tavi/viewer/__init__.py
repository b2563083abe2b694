"""tavi's local web viewer: ``tavi serve`` shows the traces of a
database in the browser, on 127.0.0.1 unless told otherwise; it changes no
trace (it keeps only the indexes it builds beside them)."""

import errno
import ipaddress
import os
import sys
import threading

from tavi.reader import TraceDatabase

# Waitress's worker threads: a big trace's index is built by one of them
# while the others go on answering.
THREADS = 4


def serve_command(options):
    """Serves options.db at options.host:options.port until Ctrl-C; returns
    the exit status. A database that cannot be read raises the reader's
    TraceDatabaseError before anything is served."""
    if not _is_loopback(options.host) and not options.public:
        print(f"tavi serve: {options.host} is not a loopback address, and the traces hold the "
              "program's arguments and local variables; add --public to serve them there anyway",
              file=sys.stderr)
        return 2
    path = os.path.abspath(options.db)
    database = TraceDatabase(path)  # says now, in one line, why the database cannot be read

    import waitress

    from tavi.viewer.app import Viewer

    application = Viewer(database, options.host, options.public)
    try:
        server = waitress.create_server(application, host=options.host, port=options.port, threads=THREADS,
                                        ident="tavi")
    except OSError as error:
        database.close()
        hint = "; --port 0 picks a free one" if error.errno == errno.EADDRINUSE else ""
        print(f"tavi serve: cannot listen on {_url(options.host, options.port)}: {error.strerror or error}{hint}",
              file=sys.stderr)
        return 1
    if options.public:
        print(f"tavi: warning: serving on {options.host}: anyone who reaches it can read the traces, "
              "with the program's arguments and local variables", file=sys.stderr)
    url = _url(options.host, server.effective_port)
    print(f"tavi: serving {path} at {url} (Ctrl-C to stop)", flush=True)
    if options.open:
        # On a thread of its own: a browser of the terminal (lynx, say) runs
        # until it is quit, and the viewer must answer it meanwhile.
        threading.Thread(target=_open_browser, args=(url,), name="tavi browser", daemon=True).start()
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()
        database.close()
    return 0


def _open_browser(url):
    import webbrowser

    if not webbrowser.open(url):
        print(f"tavi serve: found no web browser to open; visit {url}", file=sys.stderr)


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

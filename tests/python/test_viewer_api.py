"""``python -m tavi serve`` asked over plain HTTP: how it starts or refuses
to, its JSON API, and its answers on a big trace."""

import json
import sqlite3
import urllib.request

import pytest

from tavi.__main__ import main
from tavi.viewer.index import build_index
from tavi.viewer.sql import shape
from viewer_support import START, Records, get, get_json, run_tavi, serving, store

STRICT_POLICY = "script-src 'self'"


def shop_trace():
    records = Records()
    records.call("main", 1, customer="Ann")
    for number in range(3):
        records.call("load_order", 10, order_id=number)
        records.sql(f"SELECT * FROM orders WHERE id = {number}", line=12)
        records.leave({"__class__": "shop.Order", "id": number})
    records.sql("SELECT * FROM stock WHERE item = 'tea'", line=5)
    records.sql("SELECT * FROM stock WHERE item = 'cake'", line=6)
    records.log("low stock")
    records.call("charge", 30).leave(raised=("shop.Declined", "card refused", 33))
    return records.leave("done").records


@pytest.fixture
def shop(tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_shop", shop_trace())
    with serving(db) as base:
        yield base


def not_sqlite(path):
    path.write_text("just text, no database\n")


def newer_tavi(path):
    store(path, "trc_shop", shop_trace())
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA user_version = 999")


@pytest.mark.parametrize("prepare, options, status, message", [
    (None, [], 1, "no trace database at"),
    (not_sqlite, [], 1, "is not an SQLite database"),
    (newer_tavi, [], 1, "written by a newer version of tavi"),
    (newer_tavi, ["--host", "0.0.0.0"], 2, "0.0.0.0 is not a loopback address"),
], ids=["missing", "not-sqlite", "newer", "not-loopback"])
def test_serve_refuses_at_start_in_one_line(tmp_path, prepare, options, status, message):
    db = tmp_path / "traces.sqlite3"
    if prepare:
        prepare(db)
    if "--host" in options:  # a database it could serve, but not there
        with sqlite3.connect(db) as connection:
            connection.execute("PRAGMA user_version = 0")
    refused = run_tavi("serve", "--db", str(db), "--port", "0", *options)
    assert refused.returncode == status
    assert message in refused.stderr
    assert len(refused.stderr.strip().splitlines()) == 1, refused.stderr
    assert refused.stdout == ""


def test_public_serving_warns_that_the_traces_hold_local_variables(tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_shop", shop_trace())
    messages = []
    with serving(db, "--public", messages=messages) as base:
        assert get(base + "/api/traces")[0] == 200
    (warning,) = messages[0].splitlines()
    assert warning.startswith("tavi: warning:") and "local variables" in warning


@pytest.mark.parametrize("path", [
    "/", "/trace/trc_shop", "/static/trace.js", "/api/traces", "/api/traces/trc_shop", "/api/traces/trc_none",
])
def test_every_answer_has_a_strict_content_security_policy(shop, path):
    status, headers, _ = get(shop + path)
    assert status in (200, 404)
    policy = headers["Content-Security-Policy"]
    assert STRICT_POLICY in policy and "unsafe" not in policy
    assert headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("page", ["/", "/trace/trc_shop"])
def test_pages_load_their_scripts_from_files(shop, page):
    _, _, body = get(shop + page)
    html = body.decode()
    assert html.count("<script") == html.count('<script src="/static/') > 0


@pytest.mark.parametrize("path, api", [
    ("/trace/trc_none", False),
    ("/api/traces/trc_none", True),
    ("/api/traces/trc_none/timeline?thread=main&from=0&to=1", True),
    ("/api/traces/trc_shop/call?thread=main&node=999", True),
    ("/api/traces/trc_shop/children?thread=4242&node=-1", True),
    ("/api/traces/trc_shop/nothing", True),
    ("/static/nothing.js", False),
])
def test_what_is_not_there_is_a_404(shop, path, api):
    status, headers, body = get(shop + path)
    assert status == 404
    if api:
        assert headers["Content-Type"] == "application/json"
        assert json.loads(body)["error"]
    else:
        assert headers["Content-Type"].startswith("text/html")
        assert b"404 Not Found" in body


def test_what_the_viewer_does_not_answer(shop):
    post = urllib.request.Request(shop + "/api/traces", data=b"{}", method="POST")
    assert get(post)[0] == 405
    # A page asked for under another name than the address it is served on
    # (as a DNS rebinding attack would) gets nothing.
    rebound = urllib.request.Request(shop + "/api/traces/trc_shop", headers={"Host": "tavi.example:80"})
    assert get(rebound)[0] == 421
    assert get_json(shop + "/api/traces/trc_shop/timeline?thread=main&from=x&to=1")[0] == 400
    assert get_json(shop + "/api/traces?limit=100000")[0] == 400


def test_the_list_paged_and_filtered(tmp_path):
    db = tmp_path / "traces.sqlite3"
    for number in range(5):
        store(db, f"trc_{number}", shop_trace(), command_line=[f"job{number}.py"],
              source="pytest" if number % 2 else "tavi run")
    with serving(db) as base:
        status, page = get_json(base + "/api/traces?offset=1&limit=2")
        assert status == 200
        assert (page["total"], [t["description"] for t in page["traces"]]) == (5, ["job3.py", "job2.py"])
        assert page["sources"] == ["pytest", "tavi run"]
        first = page["traces"][0]
        assert (first["records"], first["sql_count"], first["threads"], first["unreadable"]) == (
            len(shop_trace()), 5, 1, None)

        _, by_source = get_json(base + "/api/traces?source=pytest")
        assert [t["trace_id"] for t in by_source["traces"]] == ["trc_3", "trc_1"]
        _, by_text = get_json(base + "/api/traces?text=JOB4")
        assert [t["trace_id"] for t in by_text["traces"]] == ["trc_4"]


def test_the_sql_panel_groups_statements_and_flags_a_shape_repeated_from_one_line(shop):
    status, sql = get_json(shop + "/api/traces/trc_shop/sql")
    assert status == 200
    assert (sql["count"], sql["total_ms"]) == (5, 2.5)
    assert [s["sql"] for s in sql["statements"]][:3] == [f"SELECT * FROM orders WHERE id = {n}" for n in range(3)]
    # The two stock queries have one shape, but come from two lines: not flagged.
    (repeated,) = sql["repeated"]
    assert (repeated["shape"], repeated["count"]) == ("SELECT * FROM orders WHERE id = ?", 3)
    assert repeated["site"] == {"function": "load_order", "path": "shop.py", "line": 12}
    assert repeated["example"]["node"] == 2
    assert sql["identical"] == []
    assert [(g["shape"], g["count"]) for g in sql["similar"]] == [
        ("SELECT * FROM orders WHERE id = ?", 3), ("SELECT * FROM stock WHERE item = ?", 2)]


def test_identical_statements_have_the_same_parameters_and_similar_ones_the_same_shape(tmp_path):
    records = Records().call("report", 1)
    for item, params in [("tea", [1]), ("tea", [1]), ("tea", [2]), ("jam", [1])]:
        records.sql(f"SELECT * FROM stock WHERE item = '{item}' AND shop = %s", line=3, params=params)
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_stock", records.leave().records)
    with serving(db) as base:
        _, sql = get_json(base + "/api/traces/trc_stock/sql")
    assert [statement["params"] for statement in sql["statements"]] == ["[1]", "[1]", "[2]", "[1]"]
    assert [(group["sql"], group["params"], group["count"]) for group in sql["identical"]] == [
        ("SELECT * FROM stock WHERE item = 'tea' AND shop = %s", "[1]", 2)]
    assert [(group["shape"], group["count"]) for group in sql["similar"]] == [
        ("SELECT * FROM stock WHERE item = ? AND shop = ?", 4)]


@pytest.mark.parametrize("sql, expected", [
    ("SELECT * FROM t WHERE id = 12", "SELECT * FROM t WHERE id = ?"),
    ("SELECT * FROM t WHERE id = %s", "SELECT * FROM t WHERE id = ?"),
    ("SELECT * FROM t WHERE name = 'O''Brien' AND x > -1.5e3", "SELECT * FROM t WHERE name = ? AND x > ?"),
    ("SELECT * FROM t WHERE id IN (1, 2, 3)", "SELECT * FROM t WHERE id IN (?)"),
    ("SELECT * FROM t WHERE id IN (%s, %s)", "SELECT * FROM t WHERE id IN (?)"),
    ('SELECT "t1"."c2" FROM "t1"\n  LIMIT 21', 'SELECT "t1"."c2" FROM "t1" LIMIT ?'),
    ("INSERT INTO t (a) VALUES (:a), ($1)", "INSERT INTO t (a) VALUES (?), (?)"),
])
def test_statements_of_one_shape(sql, expected):
    assert shape(sql) == expected


def test_lists_of_exceptions_and_log_records(shop):
    _, exceptions = get_json(shop + "/api/traces/trc_shop/notable?category=exceptions")
    assert [item["text"] for item in exceptions["items"]] == [
        "raised shop.Declined: card refused (line 33) in charge"]
    _, logs = get_json(shop + "/api/traces/trc_shop/notable?category=logs")
    assert [item["text"] for item in logs["items"]] == ["WARNING shop: low stock"]
    _, call = get_json(shop + f"/api/traces/trc_shop/call?thread=main&node={exceptions['items'][0]['node']}")
    assert call["title"] == "charge"


def test_threads_each_with_their_calls_and_outbound_requests(tmp_path):
    main = Records().call("main", 1).leave()
    worker = Records(thread="worker-1", native_id=2000).call("fetch_stock", 40)
    worker.http("GET", "http://stock.example/tea", 200).leave(7)
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_threads", main.records, threads={2000: worker.records})
    with serving(db) as base:
        api = base + "/api/traces/trc_threads"
        _, overview = get_json(api)
        assert [(t["key"], t["name"], t["native_id"], t["nodes"]) for t in overview["threads"]] == [
            ("main", "MainThread", 1000, 1), ("2000", "worker-1", 2000, 2)]
        _, fetch = get_json(api + "/children?thread=2000&node=-1")
        _, inside = get_json(api + f"/children?thread=2000&node={fetch['items'][0]['node']}")
        assert [(item["kind"], item["name"]) for item in inside["items"]] == [
            ("http_request", "GET http://stock.example/tea")]
        _, http = get_json(api + "/notable?category=http")
        assert [(item["thread"], item["text"]) for item in http["items"]] == [
            ("2000", "GET http://stock.example/tea → 200 (3.000 ms)  by urllib")]


@pytest.mark.parametrize("as_json", [False, True], ids=["msgpack", "json"])
def test_texts_reach_the_browser_whole(tmp_path, as_json):
    texts = ["tea ☕ and 𝄞", "half a pair: \ud800", "<script>alert(1)</script>"]
    records = Records().call("brew", 1, texts=texts).leave(texts[0]).records
    db = tmp_path / "traces.sqlite3"
    if as_json:
        store(db, "trc_texts", records, as_json=True)
    else:  # MessagePack cannot hold a lone surrogate
        store(db, "trc_texts", Records().call("brew", 1, texts=[texts[0], texts[2]]).leave(texts[0]).records)
        texts = [texts[0], texts[2]]
    with serving(db) as base:
        status, headers, body = get(base + "/api/traces/trc_texts/call?thread=main&node=0")
        assert status == 200 and body.isascii()
        sections = dict(json.loads(body)["sections"])
        assert sections["Arguments and locals at the call"] == [
            "dict", [[["str", "texts"], ["list", [["str", text] for text in texts]]]]]
        assert sections["Return value"] == ["str", "tea ☕ and 𝄞"]


def facts_of(base, node):
    status, call = get_json(base + f"/api/traces/trc_odd/call?thread=main&node={node}")
    assert status == 200
    return call, dict(call["facts"])


def test_details_of_calls_cut_short(tmp_path):
    """A return whose call came before recording began, and calls still
    running when the trace was saved."""
    records = Records()
    records.call("started_before", 3)
    records.call("inner", 7, value=1).leave(2)
    records.leave("early")
    del records.records[0]  # recording began inside started_before: its call is not there
    records.call("still_running", 20, big=2**64 - 1, text="x" * 5000)
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_odd", records.records)
    with serving(db) as base:
        _, roots = get_json(base + "/api/traces/trc_odd/children?thread=main&node=-1")
        assert [(item["name"], item["call_recorded"], item["open"]) for item in roots["items"]] == [
            ("inner", True, False), ("started_before", False, False), ("still_running", True, True)]
        call, facts = facts_of(base, roots["items"][1]["node"])
        assert facts["Call"] == "not recorded: it was running when recording began"
        assert dict(call["sections"])["Return value"] == ["str", "early"]
        call, facts = facts_of(base, roots["items"][2]["node"])
        assert facts["Duration"].endswith("(still running when the trace was saved)")
        arguments = dict(call["sections"])["Arguments and locals at the call"]
        # Every value whole, a big integer as its digits.
        assert arguments == ["dict", [[["str", "big"], ["int", str(2**64 - 1)]],
                                      [["str", "text"], ["str", "x" * 5000]]]]


def big_trace(steps, leaves):
    """One main call, `steps` calls in it and `leaves` calls in each of those,
    each leaf 10 µs long."""
    records = Records()
    records.call("main", 1)
    for step in range(steps):
        records.call("step", 5, after=0.00001, step=step)
        for leaf in range(leaves):
            records.call("leaf", 9, after=0.00001).leave(leaf, after=0.00001)
        records.leave(after=0.00001)
    records.leave(after=0.00001)
    return records.records


def test_a_big_trace_is_answered_a_window_and_a_page_at_a_time(tmp_path):
    steps, leaves = 2000, 20
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_big", big_trace(steps, leaves))
    with serving(db) as base:
        api = base + "/api/traces/trc_big"
        _, overview = get_json(api)
        (thread,) = overview["threads"]
        assert (thread["nodes"], thread["depth"]) == (1 + steps + steps * leaves, 3)
        span = overview["span_ms"]

        # The whole trace on 1000 pixels: a few entries per pixel and depth,
        # and every call is in one of them.
        status, headers, body = get(api + f"/timeline?thread=main&from=0&to={span}&width=1000")
        window = json.loads(body)
        assert status == 200 and len(body) < 200_000
        assert len(window["calls"]) + len(window["merged"]) <= 3 * 2 * 1000
        shown = [0, 0, 0]
        for call in window["calls"]:
            shown[call[1]] += 1
        for depth, _, _, count in window["merged"]:
            shown[depth] += count
        assert shown == [1, steps, steps * leaves]

        # Zoomed in on about two steps: each call there, whole, and none other.
        step_ms = span / steps
        start, stop = 1000 * step_ms, 1002 * step_ms
        _, zoomed = get_json(api + f"/timeline?thread=main&from={start}&to={stop}&width=1000")
        assert zoomed["merged"] == []
        depths = [sum(1 for call in zoomed["calls"] if call[1] == depth) for depth in range(3)]
        assert depths[0] == 1 and 2 <= depths[1] <= 4 and depths[2] == depths[1] * leaves
        assert all(call[2] <= stop and call[3] >= start for call in zoomed["calls"])

        # The children of main, a page at a time.
        _, page = get_json(api + "/children?thread=main&node=0&offset=1950&limit=100")
        assert page["total"] == steps and len(page["items"]) == 50
        assert [item["node"] for item in page["items"]][:2] == [1 + 1950 * (leaves + 1), 1 + 1951 * (leaves + 1)]


def test_a_trace_that_grows_is_indexed_again(tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_long", Records().call("first", 1).leave().records)
    with serving(db) as base:
        children = base + "/api/traces/trc_long/children?thread=main&node=-1"
        assert [item["name"] for item in get_json(children)[1]["items"]] == ["first"]
        # The program saved another part of the same trace.
        store(db, "trc_long", Records(start=START + 1).call("second", 1).leave().records)
        assert [item["name"] for item in get_json(children)[1]["items"]] == ["first", "second"]


def test_a_call_through_two_libraries_is_one_http_call_with_the_inner_nested(tmp_path, capsys, monkeypatch):
    records = Records()
    records.call("stock_level", 10)
    records.http("GET", "http://stock.example/tea", 200, library="requests", through="urllib3")
    records.http("GET", "http://stock.example/jam", 404)
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_stock", records.leave(2).records)

    monkeypatch.setenv("COLUMNS", "200")
    assert main(["show", "--db", str(db)]) == 0
    tree = capsys.readouterr().out.splitlines()
    outer = tree.index("    [http] GET http://stock.example/tea  by requests")
    assert tree[outer + 1] == "      [http] GET http://stock.example/tea → 200  by urllib3  1.500 ms"
    assert tree[outer + 2] == "    └ [http] GET http://stock.example/tea → 200  by requests  3.000 ms"
    assert main(["show", "--db", str(db), "--summary"]) == 0
    assert capsys.readouterr().out.splitlines()[-1].endswith(" · 2 HTTP calls")

    with serving(db) as base:
        api = base + "/api/traces/trc_stock"
        _, trace = get_json(api)
        assert trace["counts"]["http"] == trace["summary"]["http_calls"] == 2
        _, http = get_json(api + "/notable?category=http")
        assert [item["text"] for item in http["items"]] == [
            "GET http://stock.example/tea → 200 (3.000 ms)  by requests, through urllib3",
            "GET http://stock.example/jam → 404 (3.000 ms)  by urllib"]


def answers(db, paths):
    """The viewer's answers to `paths`, from a server started afresh (its
    WSGI application, in this process)."""
    from tavi.reader import TraceDatabase
    from tavi.viewer.app import Viewer

    found = []
    with TraceDatabase(db) as database:
        viewer = Viewer(database)
        for path in paths:
            statuses = []
            body = b"".join(viewer({"PATH_INFO": path.partition("?")[0], "QUERY_STRING": path.partition("?")[2],
                                    "REQUEST_METHOD": "GET", "HTTP_HOST": "127.0.0.1"},
                                   lambda status, headers: statuses.append(status)))
            found.append((statuses[0], json.loads(body)))
    return found


def lose_kept_index(db):
    with sqlite3.connect(db) as connection:
        connection.execute("UPDATE indexes SET data = x'28b52ffd00'")
    connection.close()


@pytest.fixture(params=["native", "python"])
def index_builder(request, monkeypatch):
    """The viewer's indexes built by the extension, or by Python alone."""
    import tavi.viewer.index

    if request.param == "python":
        monkeypatch.setattr(tavi.viewer.index, "_IndexBuilder", None)
    elif tavi.viewer.index._IndexBuilder is None:
        pytest.skip("the extension is not built")
    return request.param


@pytest.mark.parametrize("damage, builds", [(None, 0), (lose_kept_index, 1)], ids=["kept", "damaged"])
def test_a_later_server_answers_from_the_index_the_first_one_kept(tmp_path, monkeypatch, damage, builds,
                                                                  index_builder):
    main = Records()
    main.call("main", 1, customer="Ann")
    main.sql("SELECT * FROM stock WHERE item = 'tea'", line=5)
    main.log("low stock")
    main.call("charge", 30).leave(raised=("shop.Declined", "card refused", 33))
    main.leave("done")
    worker = Records(thread="worker-1", native_id=2000).call("fetch_stock", 40)
    worker.http("GET", "http://stock.example/tea", 200).leave(7)
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_kept", main.records, threads={2000: worker.records})
    api = "/api/traces/trc_kept"
    paths = [api, api + "/children?thread=main&node=-1", api + "/children?thread=2000&node=0",
             api + "/timeline?thread=main&from=0&to=100000&width=500", api + "/call?thread=main&node=3",
             api + "/sql", *(api + f"/notable?category={category}" for category in ("exceptions", "logs", "http"))]
    first = answers(db, paths)
    if damage:
        damage(db)

    import tavi.viewer.app

    built = []
    monkeypatch.setattr(tavi.viewer.app, "build_index", lambda trace: built.append(trace) or build_index(trace))
    assert answers(db, paths) == first and len(built) == builds
    assert {status for status, _ in first} == {"200 OK"}



def test_what_the_viewer_works_out_is_not_kept_in_the_room_recording_keeps_free(tmp_path, monkeypatch):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_full", Records().call("main", 1).leave().records)
    with sqlite3.connect(db) as connection:
        connection.execute("DELETE FROM summaries")  # as an earlier tavi left it
    connection.close()
    import shutil

    monkeypatch.setenv("TAVI_KEEP_FREE_BYTES", str(shutil.disk_usage(tmp_path).free + (1 << 30)))
    assert [status for status, _ in answers(db, ["/api/traces", "/api/traces/trc_full"])] == ["200 OK"] * 2
    with sqlite3.connect(db) as connection:
        tables = {name for name, in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        assert "indexes" not in tables and connection.execute("SELECT COUNT(*) FROM summaries").fetchall() == [(0,)]
    connection.close()

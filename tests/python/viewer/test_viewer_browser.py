"""The viewer in a real headless Chromium, against ``python -m tavi serve``."""

import os
import shlex
import sqlite3
import subprocess
import sys
import urllib.request

import pytest
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from django_support import wait_for_traces
from recording_support import line_of
from test_django_servers import RUNSERVER, serving as serving_django
from tavi.db import save_trace_in_sqlite
from viewer_support import Records, document, run_tavi, serving, store

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WAIT = 30


def wait_for(browser, condition, message):
    # A page redrawn meanwhile replaces the elements a condition looked at: it is asked again.
    waiting = WebDriverWait(browser, WAIT, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))
    return waiting.until(lambda _: condition(), message=message)


def texts(browser, selector):
    """The shown text of each element selector matches, read at one time (the page may be redrawing)."""
    return browser.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]), (element) => element.innerText.trim())", selector)


def shop_trace():
    records = Records()
    records.call("main", 1, customer="Ann")
    for number in range(4):
        records.call("load_order", 10, order_id=number)
        records.sql(f"SELECT * FROM orders WHERE id = {number}", line=12)
        records.leave({"__class__": "shop.Order", "id": number, "item": "tea"})
    records.log("low stock", level="WARNING")
    return records.leave("done").records


def test_the_list_newest_first_filtered_by_text_and_source(browser, tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_shop", shop_trace(), command_line=["shop.py", "--vip"])
    store(db, "trc_cart", shop_trace(), command_line=["cart.py"], source="pytest")
    store(db, "trc_bill", shop_trace(), command_line=["bill.py"])
    with serving(db) as base:
        browser.get(base + "/")
        wait_for(browser, lambda: len(texts(browser, ".trace-description")) == 3, "the list did not load")
        assert texts(browser, ".trace-description") == ["bill.py", "cart.py", "shop.py --vip"]

        browser.find_element(By.ID, "filter-text").send_keys("VIP\n")
        wait_for(browser, lambda: texts(browser, ".trace-description") == ["shop.py --vip"],
                 "the text filter did not apply")

        browser.find_element(By.ID, "filter-text").clear()
        Select(browser.find_element(By.ID, "filter-source")).select_by_visible_text("pytest")
        wait_for(browser, lambda: texts(browser, ".trace-description") == ["cart.py"],
                 "the source filter did not apply")

        browser.find_element(By.LINK_TEXT, "cart.py").click()
        wait_for(browser, lambda: browser.current_url.endswith("/trace/trc_cart"), "the link did not lead to the trace")


def test_a_trace_page_timeline_tree_and_details(browser, tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_shop", shop_trace())
    with serving(db) as base:
        browser.get(base + "/trace/trc_shop")
        canvas = WebDriverWait(browser, WAIT).until(
            lambda b: b.find_element(By.CSS_SELECTOR, "canvas[data-thread='main']"))
        wait_for(browser, lambda: int(canvas.get_attribute("data-bars")) == 9, "the timeline was not drawn")

        # The tree: the thread's outermost call, the program's first, open.
        wait_for(browser, lambda: texts(browser, ".tree-label")[:5] == ["main"] + ["load_order"] * 4,
                 "the tree did not open at the first call")
        assert texts(browser, ".tree-label .kind") == ["log"]

        # A click on the third call of depth 1: from 9 to 12 ms of the 18 ms
        # trace, on the second row of bars (16 pixels each); offsets are from the middle.
        size = canvas.size
        ActionChains(browser).move_to_element_with_offset(
            canvas, round(size["width"] * (10.5 / 18 - 0.5)), round(16 * 1.5 - size["height"] / 2)).click().perform()
        wait_for(browser, lambda: browser.find_element(By.ID, "details-title").text == "load_order",
                 "a click on the timeline selected nothing")
        facts = dict(zip(texts(browser, ".facts dt"), texts(browser, ".facts dd")))
        assert facts["Location"] == "shop.py:10"
        assert facts["Call site"] == "main (shop.py:11)"
        assert facts["Duration"] == "3.000 ms"
        details = browser.find_element(By.ID, "details").text
        assert "order_id: 2" in details  # a local's name, then its value
        assert "shop.Order" in details and 'item: "tea"' in details
        # The call is selected in the tree too.
        wait_for(browser, lambda: texts(browser, ".tree-label.selected") == ["load_order"],
                 "the call was not selected in the tree")
        assert browser.execute_script("return document.querySelector('.tree-label.selected').dataset.node") == "5"

        # The wheel zooms in around the pointer, and dragging pans.
        timeline = browser.find_element(By.ID, "timeline")
        window = lambda: (float(timeline.get_attribute("data-from")), float(timeline.get_attribute("data-to")))
        whole = window()
        ActionChains(browser).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -400).perform()
        wait_for(browser, lambda: window()[1] - window()[0] < (whole[1] - whole[0]) * 0.9, "the wheel did not zoom")
        zoomed = window()
        assert whole[0] < zoomed[0] < zoomed[1] < whole[1]
        ActionChains(browser).move_to_element(canvas).click_and_hold().move_by_offset(200, 0).release().perform()
        wait_for(browser, lambda: window()[0] < zoomed[0], "dragging did not pan")
        assert window()[1] - window()[0] == pytest.approx(zoomed[1] - zoomed[0])
        browser.find_element(By.ID, "timeline-reset").click()
        wait_for(browser, lambda: window() == whole, "the whole trace did not come back")

        # And an entry of the tree selects its call.
        browser.find_elements(By.CSS_SELECTOR, ".tree-label")[0].click()
        wait_for(browser, lambda: browser.find_element(By.ID, "details-title").text == "main",
                 "a click in the tree selected nothing")
        assert '"done"' in browser.find_element(By.ID, "details").text

        # The page again, from the index the first visit built.
        browser.refresh()
        wait_for(browser, lambda: texts(browser, ".tree-label")[:5] == ["main"] + ["load_order"] * 4,
                 "the tree did not open at the first call on the second visit")
        browser.find_elements(By.CSS_SELECTOR, ".tree-label")[3].click()
        wait_for(browser, lambda: browser.find_element(By.ID, "details-title").text == "load_order",
                 "a click in the tree selected nothing on the second visit")
        assert "order_id: 2" in browser.find_element(By.ID, "details").text


HOSTILE_SCRIPT = """\
def greet(name):
    banner = "<script>window.taviHacked = 'script'</script>"
    image = '<img src=x onerror="window.taviHacked = \\'img\\'">'
    return banner + image

greet("<b>Ann</b>")
"""


def test_hostile_values_are_shown_as_text_and_run_nothing(browser, tmp_path):
    script = tmp_path / "hostile.py"
    script.write_text(HOSTILE_SCRIPT)
    db = tmp_path / "traces.sqlite3"
    hostile_argument = "<img src=x onerror=\"window.taviHacked='argv'\">"
    ran = run_tavi("run", "--db", str(db), str(script), hostile_argument, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    with serving(db) as base:
        browser.get(base + "/")
        wait_for(browser, lambda: texts(browser, ".trace-description"), "the list did not load")
        assert shlex.quote(hostile_argument) in texts(browser, ".trace-description")[0]
        browser.find_element(By.CSS_SELECTOR, ".trace-description").click()

        wait_for(browser, lambda: texts(browser, ".tree-label") == ["__main__.<module>", "__main__.greet"],
                 "the tree did not open at greet")
        browser.find_elements(By.CSS_SELECTOR, ".tree-label")[1].click()
        wait_for(browser, lambda: browser.find_element(By.ID, "details-title").text == "__main__.greet",
                 "greet was not selected")
        details = browser.find_element(By.ID, "details").text
        assert "<script>window.taviHacked = 'script'</script>" in details
        assert '<img src=x onerror="window.taviHacked = \'img\'">' in details
        assert '"<b>Ann</b>"' in details
        assert browser.find_elements(By.CSS_SELECTOR, "main img, main script, main b") == []
        assert browser.execute_script("return window.taviHacked") is None


SEED_CUSTOMERS = """\
import django
django.setup()
from django_scenarios import create_tables
from django_site.models import Customer, Order
create_tables()
for name, item in [("Ann", "tea"), ("Bo", "cake"), ("Cy", "jam"), ("Di", "scone")]:
    Order.objects.create(item=item, quantity=1, customer=Customer.objects.create(name=name))
"""


@pytest.fixture
def customer_per_order_trace(tmp_path):
    """The traces database after one request to a Django view that reads
    the customer of each of four orders, served by runserver."""
    env = {**os.environ, "TAVI_TEST_STATE": str(tmp_path), "DJANGO_SETTINGS_MODULE": "django_site.settings",
           "PYTHONPATH": TESTS}
    subprocess.run([sys.executable, "-c", SEED_CUSTOMERS], env=env, cwd=TESTS, check=True, timeout=60)
    db = tmp_path / "traces.sqlite3"
    with serving_django(RUNSERVER, env) as base:
        with urllib.request.urlopen(f"{base}/order-customers/", timeout=30) as response:
            assert response.status == 200
        wait_for_traces(str(db), 1)
    return db


def test_the_sql_panel_flags_a_query_per_item_from_a_django_view(browser, customer_per_order_trace):
    line = line_of(os.path.join(TESTS, "django_site", "views.py"), "customer-per-order")
    with serving(customer_per_order_trace) as base:
        browser.get(base + "/")
        wait_for(browser, lambda: texts(browser, ".trace-description"), "the list did not load")
        assert texts(browser, ".trace-description")[0].startswith("GET /order-customers/ → 200")
        browser.find_element(By.CSS_SELECTOR, ".trace-description").click()

        for visit in ("first", "second"):  # the page again: what the first visit kept must not get in the way
            if visit == "second":
                browser.refresh()
            flag = WebDriverWait(browser, WAIT).until(lambda b: b.find_element(By.CSS_SELECTOR, ".n-plus-one"))
            assert f"ran 4 times from django_site.views.order_customers (django_site/views.py:{line})" in flag.text
            assert 'FROM "django_site_customer"' in flag.text
            # Its link leads to the first of them in the tree, inside the view.
            flag.find_element(By.CSS_SELECTOR, "button").click()
            wait_for(browser, lambda: browser.find_elements(By.CSS_SELECTOR, ".tree-label.selected"),
                     f"the statement was not selected in the tree on the {visit} visit")
            assert "django_site_customer" in browser.find_element(By.ID, "details-title").text
            ancestors = browser.execute_script(
                "const names = []; let item = document.querySelector('.tree-label.selected').closest('li');"
                "while ((item = item.parentElement.closest('li.tree-item')))"
                "  names.push(item.querySelector('.tree-label').textContent.trim());"
                "return names;")
            assert ancestors[0] == "django_site.views.order_customers"


def test_an_unknown_trace_is_a_404_page(browser, tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_shop", shop_trace())
    with serving(db) as base:
        browser.get(base + "/trace/trc_missing")
        assert browser.find_element(By.TAG_NAME, "h1").text == "404 Not Found"
        assert "no trace trc_missing" in browser.find_element(By.ID, "error-message").text


def test_an_unreadable_document_is_marked_and_the_others_still_show(browser, tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_good", shop_trace(), command_line=["good.py"])
    whole = document("trc_torn", shop_trace(), command_line=["torn.py"])
    save_trace_in_sqlite(str(db), "trc_torn", msgpack=whole[: len(whole) * 2 // 3])
    with serving(db) as base:
        for visit in ("first", "second"):
            browser.get(base + "/")
            wait_for(browser, lambda: len(texts(browser, "tr.trace")) == 2,
                     f"the list did not load on the {visit} visit")
            torn = browser.find_element(By.CSS_SELECTOR, "tr[data-trace-id='trc_torn']")
            assert "unreadable:" in torn.find_element(By.CSS_SELECTOR, ".unreadable").text
            good = browser.find_element(By.CSS_SELECTOR, "tr[data-trace-id='trc_good']")
            assert good.find_elements(By.CSS_SELECTOR, ".unreadable") == []

            torn.find_element(By.CSS_SELECTOR, ".trace-description").click()
            banner = WebDriverWait(browser, WAIT).until(lambda b: b.find_element(By.ID, "unreadable"))
            wait_for(browser, banner.is_displayed,
                     f"the page did not say the trace is unreadable on the {visit} visit")
            assert banner.text.startswith("Part of this trace is unreadable:")


def test_the_sql_panel_pages_through_its_statements_on_every_visit(browser, tmp_path):
    records = Records()
    records.call("report", 1)
    for number in range(150):
        records.sql(f"SELECT * FROM orders WHERE id = {number}", line=3)
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_report", records.leave().records)
    with serving(db) as base:
        for visit in ("first", "second"):
            browser.get(base + "/trace/trc_report")
            flag = WebDriverWait(browser, WAIT).until(lambda b: b.find_element(By.CSS_SELECTOR, ".n-plus-one"))
            assert "ran 150 times from report (shop.py:3)" in flag.text, visit
            wait_for(browser, lambda: len(texts(browser, ".sql-statements tbody tr")) == 100,
                     f"the first page of statements did not load on the {visit} visit")
            browser.find_element(By.CSS_SELECTOR, "#panel-sql button.more").click()
            wait_for(browser, lambda: len(texts(browser, ".sql-statements tbody tr")) == 150,
                     f"the second page of statements did not load on the {visit} visit")
            assert texts(browser, ".sql-statements tbody tr")[-1].endswith("report (shop.py:3)")


def test_a_trace_page_opens_at_the_first_call_and_tells_a_raised_call_in_words(browser, tmp_path):
    records = Records()
    records.records.append({"type": "django_request", "event": "call", "method": "POST", "path": "/pay/",
                            "timestamp": records.tick()})
    records.call("shop.views.pay", 10, amount=5)
    records.call("shop.bank.charge", 30).leave(raised=("shop.Declined", "card refused", 33))
    records.call("shop.bank.refund", 40).leave(raised=("shop.Odd", None, 41))
    records.leave()
    records.records.append({"type": "django_response", "event": "return", "method": "POST", "path": "/pay/",
                            "status": 402, "timestamp": records.tick()})
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_pay", records.records)
    with serving(db) as base:
        for visit in ("first", "second"):
            browser.get(base + "/trace/trc_pay")
            wait_for(browser, lambda: texts(browser, ".tree-label") == [
                "django_request POST /pay/", "shop.views.pay", "shop.bank.charge ⚠ raised",
                "shop.bank.refund ⚠ raised"],
                f"the tree did not open at the view on the {visit} visit")
            for number, outcome, message in [
                    (2, "raised shop.Declined: card refused (line 33)", None),
                    (3, "raised shop.Odd (line 41)", "not recorded: reading it would run the program's code "
                                                     "(the exception's __str__)")]:
                browser.find_elements(By.CSS_SELECTOR, ".tree-label")[number].click()
                wait_for(browser, lambda: dict(zip(texts(browser, ".facts dt"),
                                                   texts(browser, ".facts dd"))).get("Outcome") == outcome,
                         f"the call that raised was not told on the {visit} visit")
                facts = dict(zip(texts(browser, ".facts dt"), texts(browser, ".facts dd")))
                assert facts.get("Message") == message
                assert "frame_id" not in browser.find_element(By.ID, "details").text  # no raw record


def test_a_row_without_a_trace_id_is_listed_without_a_link(browser, tmp_path):
    db = tmp_path / "traces.sqlite3"
    with sqlite3.connect(db) as connection:  # made by hand: tavi's table would refuse the row
        connection.execute("CREATE TABLE traces (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id, format, document, "
                           "stored_at DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))")
        for trace_id, program in (("trc_good", "good.py"), (None, "nameless.py")):
            connection.execute("INSERT INTO traces (trace_id, format, document) VALUES (?, 'msgpack', ?)",
                               (trace_id, document("trc_any", shop_trace(), command_line=[program])))
    connection.close()
    with serving(db) as base:
        for visit in ("first", "second"):
            browser.get(base + "/")
            wait_for(browser, lambda: len(texts(browser, "tr.trace")) == 2,
                     f"the list did not load on the {visit} visit")
            assert texts(browser, "tr.trace .mono") == ["(no trace id)", "trc_good"]
            assert [link.text for link in browser.find_elements(By.CSS_SELECTOR, "a.trace-description")] == ["good.py"]

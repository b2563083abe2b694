"""The viewer's browser tests: a headless Chromium (Debian's chromium and
chromium-driver) driven by Selenium, and a screenshot of the page when a
test fails."""

import os

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@pytest.fixture(scope="session")
def chromium():
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.fail("the browser tests need Debian's chromium and chromium-driver: run them through scripts/test.sh")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM  # so that Selenium Manager downloads nothing
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                     "--disable-gpu", "--no-first-run"):
        options.add_argument(argument)
    # The browser is a tool of these tests, not under test: under the
    # sanitizer pass it must not inherit the preloaded ASan runtime.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    service = Service(executable_path=CHROMEDRIVER, env=environment)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


@pytest.fixture
def browser(request, chromium):
    """The browser, which the test's failure report gets a screenshot of."""
    request.node.viewer_browser = chromium
    yield chromium
    chromium.get("about:blank")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    driver = getattr(item, "viewer_browser", None)
    if report.failed and driver is not None and call.when in ("call", "setup"):
        folder = item.funcargs.get("tmp_path") if "tmp_path" in item.funcargs else None
        folder = str(folder) if folder else os.path.join(".tavi", "screenshots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.abspath(os.path.join(folder, f"{item.name}.png".replace("/", "_")))
        try:
            driver.save_screenshot(path)
            report.sections.append(("viewer screenshot", path))
            print(f"\nscreenshot of the page: {path}")
        except Exception as error:  # the browser itself may be what failed
            report.sections.append(("viewer screenshot", f"none: {error!r}"))
    return report

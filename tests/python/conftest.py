import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def testing_module():
    """The private test-only extension that exposes internal native functions.

    Built by scripts/test.sh into the directory named by TAVI_TESTING_MODULE_DIR.
    """
    directory = os.environ.get("TAVI_TESTING_MODULE_DIR")
    if not directory:
        pytest.fail("TAVI_TESTING_MODULE_DIR is not set: run the tests through scripts/test.sh")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module("_tavi_testing")


@pytest.fixture(params=["profile", "monitoring"])
def engine(request):
    """The source of events a test runs on: every test of what the native
    profiler records runs on both, which must give the same records."""
    return request.param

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

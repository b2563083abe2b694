"""The wheel as a user gets it: installed into a fresh virtualenv, it imports
and records on a machine without the libraries it was built with.
scripts/test.sh builds it (scripts/wheel.sh) and names it in TAVI_WHEEL."""

import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("TAVI_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="TAVI_WHEEL names no wheel: scripts/test.sh builds one")

# What any Linux has: the C library and its parts, and the C++ runtime.
SYSTEM_LIBRARIES = re.compile(r"(linux-vdso|ld-linux-x86-64|libc|libm|libpthread|libdl|librt|libstdc\+\+|libgcc_s)"
                              r"\.so[.\d]*")
# Debian's packages of the libraries the extension is built against.
BUILT_WITH = ("libsodium.so.23", "libsimdjson.so.14")

PROGRAM = """\
import tavi

def checkout(item):
    return item.upper()

with tavi.Profiler("traces.sqlite3"):
    checkout("tea")
"""


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh virtualenv with the wheel and its dependencies: its python."""
    venv = tmp_path_factory.mktemp("wheel") / "venv"
    made = run(sys.executable, "-m", "venv", venv)
    assert made.returncode == 0, made.stderr
    python = venv / "bin" / "python"
    done = run(python, "-m", "pip", "install", "--disable-pip-version-check", "-q", WHEEL)
    assert done.returncode == 0, done.stderr
    return python


def test_the_wheel_is_tagged_for_any_linux_and_says_what_it_is():
    name = Path(WHEEL).name
    assert re.fullmatch(r"tavi-[\d.]+-cp3\d+-cp3\d+-manylinux_2_\d+_x86_64\.whl", name), name
    with zipfile.ZipFile(WHEEL) as wheel:
        files = wheel.namelist()
        metadata = wheel.read(next(file for file in files if file.endswith(".dist-info/METADATA"))).decode()
    assert any(file.endswith(".dist-info/licenses/LICENSE") for file in files)
    for field in ("License-Expression: MIT", "Author: ", "Classifier: Programming Language :: Python :: 3.12",
                  "Requires-Python: >=3.12"):
        assert field in metadata, field


def test_the_extension_needs_no_library_beyond_glibc_and_the_cxx_runtime(installed):
    found = run(installed, "-c", "import tavi._tavi; print(tavi._tavi.__file__)")
    assert found.returncode == 0, found.stderr
    extension = Path(found.stdout.strip())
    linked = run("ldd", extension)
    assert linked.returncode == 0, linked.stderr
    bundled = extension.parent.parent / "tavi.libs"
    for line in linked.stdout.splitlines():
        name, _, resolved = line.strip().partition(" => ")
        if SYSTEM_LIBRARIES.fullmatch(name.split()[0].rpartition("/")[2]):
            continue
        assert os.path.dirname(os.path.realpath(resolved.split()[0])) == str(bundled), line  # copied into the wheel


def test_the_installed_wheel_records_with_the_libraries_it_was_built_with_hidden(installed, tmp_path):
    """In a mount namespace of its own, each library is /dev/null: a program
    that loads it fails, and tavi still records and shows a trace."""
    hidden = []
    for name in BUILT_WITH:
        path = re.search(rf"{re.escape(name)} .*=> (\S+)", run("ldconfig", "-p").stdout)
        if path:
            hidden.append(os.path.realpath(path.group(1)))
    assert hidden, "none of the libraries is installed here: nothing to hide"
    (tmp_path / "program.py").write_text(PROGRAM)
    mounts = " && ".join(f"mount --bind /dev/null {library}" for library in hidden)
    loads = "; ".join(f"ctypes.CDLL({library!r})" for library in hidden)
    tavi = installed.parent / "tavi"
    script = (f"{mounts} && ! {installed} -c 'import ctypes; {loads}' 2>/dev/null"
              f" && {installed} program.py && {tavi} show --db traces.sqlite3")
    shown = run("unshare", "--mount", "sh", "-c", script, cwd=tmp_path, env={**os.environ, "COLUMNS": "200"})
    if shown.returncode != 0 and "unshare" in shown.stderr:
        pytest.skip(f"no mount namespace here: {shown.stderr.strip()}")
    assert shown.returncode == 0, shown.stderr
    assert "  __main__.checkout  program.py:3  (item='tea')  → 'TEA'  " in shown.stdout

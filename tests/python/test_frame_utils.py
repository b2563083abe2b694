"""Frame locations, qualified names, and the text of values."""

import os
import sys
import types
from types import SimpleNamespace

import pytest

from recording_support import without_lines


def frame_running(filename, line=1, module="mod"):
    """A real frame of module-level code compiled under `filename`, stopped at `line`."""
    code = compile("\n" * (line - 1) + "frame = sys._getframe()", filename, "exec")
    namespace = {"sys": sys, "__name__": module}
    exec(code, namespace)
    return namespace["frame"]


def frame_like(filename, lineno):
    return SimpleNamespace(f_code=SimpleNamespace(co_filename=filename), f_lineno=lineno)


# ---------------------------------------------------------------------------
# filename_with_lineno and frame_path


def test_filename_with_lineno_of_a_real_frame(testing_module):
    assert testing_module.filename_with_lineno(frame_running("/no/such/file.py", 7)) == ("/no/such/file.py", 7)


@pytest.mark.parametrize(
    "frame, error",
    [
        (frame_like("x.py", -1), OverflowError),
        (frame_like("x.py", "3"), TypeError),
        (frame_like(b"x.py", 3), TypeError),
        (frame_like(None, 3), TypeError),
        (SimpleNamespace(f_lineno=3), AttributeError),
        (SimpleNamespace(f_code=SimpleNamespace(), f_lineno=3), AttributeError),
    ],
)
@pytest.mark.parametrize("function", ["filename_with_lineno", "frame_path"])
def test_unreadable_frames(testing_module, function, frame, error):
    with pytest.raises(error):
        getattr(testing_module, function)(frame)


def frame_without_a_line(filename):
    """A real frame stopped at an instruction that has no line."""
    code = without_lines(compile("frame = sys._getframe()", filename, "exec"))
    namespace = {"sys": sys}
    exec(code, namespace)
    return namespace["frame"]


@pytest.mark.parametrize("make_frame", [frame_without_a_line, lambda name: frame_like(name, None)],
                         ids=["real", "frame-like"])
def test_a_frame_without_a_line_has_a_path_without_one(testing_module, make_frame):
    frame = make_frame("/no/such/file.py")
    assert testing_module.filename_with_lineno(frame) == ("/no/such/file.py", None)
    assert testing_module.frame_path(frame) == "/no/such/file.py"


@pytest.mark.parametrize(
    "filename, name, shown",
    [
        # Bytes that did not decode are the file's own bytes again.
        ("/no/such/caf\udcff.py", "/no/such/caf\udcff.py", "/no/such/caf\ufffd.py:3"),
        # Other lone surrogates name no file: U+FFFD.
        ("x\ud800.py", "x\ufffd.py", "x\ufffd.py:3"),
    ],
)
def test_a_file_name_with_lone_surrogates(testing_module, filename, name, shown):
    frame = frame_like(filename, 3)
    assert testing_module.filename_with_lineno(frame) == (name, 3)
    assert testing_module.frame_path(frame) == shown


class RecordingFrame:
    """Records which attributes are read; the one named `failing` raises."""

    def __init__(self, failing=None):
        self.reads = []
        self.failing = failing
        frame = self

        class Code:
            @property
            def co_filename(self):
                return frame.read("co_filename", "x.py")

        self.code = Code()

    def read(self, name, value):
        self.reads.append(name)
        if name == self.failing:
            raise RuntimeError(name)
        return value

    @property
    def f_code(self):
        return self.read("f_code", self.code)

    @property
    def f_lineno(self):
        return self.read("f_lineno", 1)


@pytest.mark.parametrize(
    "failing, reads",
    [
        (None, ["f_code", "co_filename", "f_lineno"]),
        ("f_code", ["f_code"]),
        ("co_filename", ["f_code", "co_filename"]),
        ("f_lineno", ["f_code", "co_filename", "f_lineno"]),
    ],
)
def test_reads_stop_at_the_first_failure(testing_module, failing, reads):
    frame = RecordingFrame(failing)
    if failing is None:
        assert testing_module.filename_with_lineno(frame) == ("x.py", 1)
    else:
        with pytest.raises(RuntimeError, match=f"^{failing}$"):
            testing_module.filename_with_lineno(frame)
    assert frame.reads == reads


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """root/{app/pkg/views.py, application/x.py, outside.py} with cwd root/app.

    Returns the canonical root.
    """
    root = os.path.realpath(tmp_path)
    for name in ["app/pkg/views.py", "application/x.py", "outside.py"]:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()
    os.symlink(os.path.join(root, "app/pkg/views.py"), os.path.join(root, "app/link_in.py"))
    os.symlink(os.path.join(root, "outside.py"), os.path.join(root, "app/link_out.py"))
    monkeypatch.chdir(os.path.join(root, "app"))
    return root


@pytest.mark.parametrize(
    "filename, shown",
    [
        ("{root}/app/pkg/views.py", "pkg/views.py"),
        ("pkg/views.py", "pkg/views.py"),
        ("./pkg/../pkg/views.py", "pkg/views.py"),
        ("{root}/outside.py", "{root}/outside.py"),
        ("../outside.py", "{root}/outside.py"),
        ("{root}/application/x.py", "{root}/application/x.py"),
        ("{root}/app/link_in.py", "pkg/views.py"),
        ("{root}/app/link_out.py", "{root}/outside.py"),
        ("{root}/app", "."),
        ("{root}/app/pkg", "pkg"),
        # Names realpath() cannot resolve are shown as the code gives them.
        ("<string>", "<string>"),
        ("<frozen importlib._bootstrap>", "<frozen importlib._bootstrap>"),
        ("{root}/app/deleted.py", "{root}/app/deleted.py"),
        ("", ""),
        ("{root}/app/pkg/views.py\0.py", "{root}/app/pkg/views.py\0.py"),
    ],
)
def test_frame_path(testing_module, tree, filename, shown):
    frame = frame_like(filename.format(root=tree), 42)
    assert testing_module.frame_path(frame) == shown.format(root=tree) + ":42"


@pytest.mark.parametrize(
    "filename, shown",
    [("{root}/app/pkg/views.py", "pkg/views.py:3"), ("manage.py", "manage.py:3"), ("<string>", "<string>:3")],
)
def test_frame_path_of_a_real_frame(testing_module, tree, filename, shown):
    open(os.path.join(tree, "app", "manage.py"), "w").close()
    assert testing_module.frame_path(frame_running(filename.format(root=tree), 3)) == shown


def test_the_current_directory_is_read_on_every_call(testing_module, tree, monkeypatch):
    frame = frame_like(os.path.join(tree, "app/pkg/views.py"), 1)
    assert testing_module.frame_path(frame) == "pkg/views.py:1"
    monkeypatch.chdir(os.path.join(tree, "app/pkg"))
    assert testing_module.frame_path(frame) == "views.py:1"


def test_bytes_that_are_not_utf8_become_replacement_characters(testing_module, tmp_path, monkeypatch):
    root = os.fsencode(os.path.realpath(tmp_path))
    os.mkdir(os.path.join(root, b"caf\xff"))
    open(os.path.join(root, b"caf\xff", b"x.py"), "w").close()
    os.symlink(os.path.join(root, b"caf\xff", b"x.py"), os.path.join(root, b"link.py"))
    monkeypatch.chdir(tmp_path)
    assert testing_module.frame_path(frame_like("link.py", 1)) == "caf\ufffd/x.py:1"


@pytest.mark.parametrize(
    "filename, outcome",
    [
        (__file__, OSError("Current directory is invalid")),
        ("<string>", "<string>:5"),
    ],
)
def test_a_deleted_current_directory(testing_module, tmp_path, monkeypatch, filename, outcome):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    os.rmdir(gone)
    frame = frame_like(filename, 5)
    if isinstance(outcome, str):
        assert testing_module.frame_path(frame) == outcome
    else:
        with pytest.raises(OSError, match=f"^{outcome}$"):
            testing_module.frame_path(frame)


@pytest.mark.parametrize(
    "file, cwd, shown",
    [
        ("/srv/app/x.py", "/srv/app", "x.py"),
        ("/srv/app/sub/deep/x.py", "/srv/app", "sub/deep/x.py"),
        ("/srv/application/x.py", "/srv/app", "/srv/application/x.py"),
        ("/srv/ap", "/srv/app", "/srv/ap"),
        ("/srv/x.py", "/srv/app", "/srv/x.py"),
        ("/other/app/x.py", "/srv/app", "/other/app/x.py"),
        ("/srv/app", "/srv/app", "."),
        ("/a/b.py", "/", "a/b.py"),
        ("/", "/", "."),
    ],
)
def test_display_path(testing_module, file, cwd, shown):
    assert testing_module.display_path(file, cwd) == shown


# ---------------------------------------------------------------------------
# text_of


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class NotText:
    def __str__(self):
        return 42


@pytest.fixture
def unraisable(monkeypatch):
    """The values handed to the unraisable hook, in order."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize(
    "value, text",
    [
        ("abc", "abc"),
        (42, "42"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
        ("a\ud800b", "a\ufffdb"),
        ("\udcff\U0001f600\ud83d", "\ufffd\U0001f600\ufffd"),
    ],
)
def test_text_of(testing_module, unraisable, value, text):
    assert testing_module.text_of(value) == text
    assert unraisable == []


@pytest.mark.parametrize(
    "value, error, text",
    [
        (Unprintable(), ValueError, "<unprintable Unprintable object>"),
        (NotText(), TypeError, "<unprintable NotText object>"),
    ],
)
def test_text_of_an_unprintable_value(testing_module, unraisable, value, error, text):
    assert testing_module.text_of(value) == text
    assert len(unraisable) == 1
    assert unraisable[0].object is value
    assert type(unraisable[0].exc_value) is error


# ---------------------------------------------------------------------------
# get_qualname and its fallback search

SHOP_VIEWS = """
import sys

class Cart:
    def total(self):
        return sys._getframe()

    @property
    def size(self):
        return sys._getframe()

    @classmethod
    def build(cls):
        return sys._getframe()

    body = sys._getframe()

class Base:
    def inherited(self):
        return sys._getframe()

class Child(Base):
    pass

def outer():
    def inner():
        return sys._getframe()
    return inner()

def plain():
    return sys._getframe()

module_frame = sys._getframe()
"""


@pytest.fixture(scope="module")
def views():
    module = types.ModuleType("shop.views")
    exec(compile(SHOP_VIEWS, "shop/views.py", "exec"), module.__dict__)
    return module


REAL_FRAMES = [
    (lambda views: views.Cart().total(), "shop.views.Cart.total"),
    (lambda views: views.Cart().size, "shop.views.Cart.size"),
    (lambda views: views.Cart.build(), "shop.views.Cart.build"),
    (lambda views: views.Cart.body, "shop.views.Cart"),
    (lambda views: views.Child().inherited(), "shop.views.Base.inherited"),
    (lambda views: views.outer(), "shop.views.outer.<locals>.inner"),
    (lambda views: views.plain(), "shop.views.plain"),
    (lambda views: views.module_frame, "shop.views.<module>"),
]


@pytest.mark.parametrize("make_frame, qualname", REAL_FRAMES)
def test_qualname_of_a_real_frame(testing_module, views, make_frame, qualname):
    assert testing_module.get_qualname(make_frame(views)) == qualname


def without_co_qualname(frame):
    """The frame as seen through a code object that has no co_qualname."""
    return SimpleNamespace(
        f_code=SimpleNamespace(co_name=frame.f_code.co_name),
        f_back=frame.f_back,
        f_locals=frame.f_locals,
        f_globals=frame.f_globals,
    )


@pytest.mark.parametrize("make_frame, qualname", REAL_FRAMES)
def test_qualname_of_a_real_frame_found_by_search(testing_module, views, make_frame, qualname):
    assert testing_module.get_qualname(without_co_qualname(make_frame(views))) == qualname


def searched(co_name, *, back_locals=None, locals=None, globals=None, back=True):
    """A frame-like object whose code has no co_qualname."""
    return SimpleNamespace(
        f_code=SimpleNamespace(co_name=co_name),
        f_back=SimpleNamespace(f_locals=back_locals or {}) if back else None,
        f_locals=locals or {},
        f_globals=globals or {},
    )


class Unreadable:
    """A mapping whose every lookup fails with something other than KeyError."""

    def __getitem__(self, key):
        raise RuntimeError("unreadable")


@pytest.mark.parametrize(
    "make_frame, qualname",
    [
        (lambda v: searched("plain", back_locals={"plain": v.plain}), "shop.views.plain"),
        # The caller's name wins over everything the frame itself holds.
        (lambda v: searched("plain", back_locals={"plain": v.plain}, locals={"self": v.Cart()}), "shop.views.plain"),
        (lambda v: searched("inherited", locals={"self": v.Child()}), "shop.views.Base.inherited"),
        (lambda v: searched("size", locals={"self": v.Cart()}), "shop.views.Cart.size"),
        (lambda v: searched("build", locals={"cls": v.Cart}), "shop.views.Cart.build"),
        (lambda v: searched("plain", locals={"cls": "Cart"}, globals={"plain": v.plain}), "shop.views.plain"),
        (lambda v: searched("Inner", locals={"__qualname__": "Cart.Inner"}, globals={"__name__": "shop.views"}),
         "shop.views.Cart.Inner"),
        # A function is named by its own module, not by the globals it is found in.
        (lambda v: searched("plain", globals={"__name__": "elsewhere", "plain": v.plain}), "shop.views.plain"),
        (lambda v: searched("plain", back=False, globals={"plain": v.plain}), None),
        (lambda v: searched("plain", back_locals=Unreadable(), globals={"plain": v.plain}), None),
        (lambda v: searched("plain", locals=Unreadable(), globals={"plain": v.plain}), None),
    ],
)
def test_search(testing_module, views, make_frame, qualname):
    frame = make_frame(views)
    assert testing_module.get_qualname(frame) == qualname
    assert testing_module.qualname_inner(frame, frame.f_code.co_name) == qualname


@pytest.mark.parametrize(
    "make_frame, error",
    [
        (lambda v: searched("plain", globals={"__name__": "shop.views"}), KeyError),
        (lambda v: searched("missing", locals={"self": v.Cart()}), AttributeError),
        (lambda v: searched("missing", locals={"cls": v.Cart}), AttributeError),
        (lambda v: searched("number", globals={"number": 5}), AttributeError),
        (lambda v: searched("Inner", locals={"__qualname__": "Inner"}), KeyError),
        (lambda v: SimpleNamespace(f_code=SimpleNamespace(co_name="plain")), AttributeError),
        (lambda v: SimpleNamespace(f_code=SimpleNamespace(co_name="plain"), f_back=SimpleNamespace()), AttributeError),
    ],
)
def test_a_failed_search_gives_no_name(testing_module, views, make_frame, error):
    frame = make_frame(views)
    with pytest.raises(error):
        testing_module.qualname_inner(frame, frame.f_code.co_name)
    assert testing_module.get_qualname(frame) is None


class RaisingCode:
    @property
    def co_qualname(self):
        raise RuntimeError("broken code")


@pytest.mark.parametrize(
    "frame, error",
    [
        (SimpleNamespace(), AttributeError),
        (SimpleNamespace(f_code=RaisingCode()), RuntimeError),
        (SimpleNamespace(f_code=SimpleNamespace(co_qualname="f")), AttributeError),
        (SimpleNamespace(f_code=SimpleNamespace(co_qualname="f"), f_globals=Unreadable()), RuntimeError),
        (SimpleNamespace(f_code=SimpleNamespace()), AttributeError),
        (SimpleNamespace(f_code=SimpleNamespace(co_name=b"f")), TypeError),
        (SimpleNamespace(f_code=SimpleNamespace(co_name="<module>"), f_globals=Unreadable()), RuntimeError),
    ],
)
def test_get_qualname_errors(testing_module, frame, error):
    with pytest.raises(error):
        testing_module.get_qualname(frame)


NAMELESS_CODE = """
import sys

def function():
    return sys._getframe()

module_frame = sys._getframe()
"""


@pytest.fixture(scope="module")
def nameless():
    """What code run with globals that have no "__name__" defines, as
    exec(code, {}) and template engines run it."""
    namespace = {"sys": sys}
    exec(compile(NAMELESS_CODE, "template.py", "exec"), namespace)
    return namespace


@pytest.mark.parametrize(
    "make_frame",
    [
        lambda nameless: nameless["function"](),
        lambda nameless: nameless["module_frame"],
        lambda nameless: without_co_qualname(nameless["module_frame"]),
        lambda nameless: SimpleNamespace(f_code=SimpleNamespace(co_qualname="f"), f_globals={}),
    ],
    ids=["function", "module", "module-found-by-search", "frame-like"],
)
def test_code_of_no_module_has_no_qualname(testing_module, nameless, make_frame):
    assert testing_module.get_qualname(make_frame(nameless)) is None


def with_qualname(module, qualname):
    return SimpleNamespace(f_code=SimpleNamespace(co_qualname=qualname), f_globals={"__name__": module})


def test_a_lone_surrogate_in_a_qualname_is_replaced(testing_module):
    assert testing_module.get_qualname(with_qualname("mod\udcff", "Cart.f\ud800")) == "mod\ufffd.Cart.f\ufffd"


def test_an_unprintable_module_name_goes_to_the_unraisable_hook(testing_module, unraisable):
    module = Unprintable()
    assert testing_module.get_qualname(with_qualname(module, "f")) == "<unprintable Unprintable object>.f"
    assert [hook_call.object for hook_call in unraisable] == [module]


# ---------------------------------------------------------------------------
# copy_fast_locals: a function's locals read from its frame on 3.13, the pairs
# its f_locals proxy shows, in its order


READS_FAST_LOCALS = sys.version_info[:2] == (3, 13)


def finished_frame(value):
    return sys._getframe()


def running_frames(testing_module):
    """What copy_fast_locals and the proxy show of frames while they run."""
    seen = []

    def catch():
        frame = sys._getframe(1)
        seen.append((frame.f_code.co_name, testing_module.copy_fast_locals(frame), list(frame.f_locals.items())))

    def unbound_cell():
        catch()
        value = 1
        return lambda: value

    def free_variables(outer="o"):
        def inner(arg):
            catch()
            return outer, arg
        return inner

    class Base:
        def method(self):
            return "base"

    class Derived(Base):
        def method(self):
            catch()
            return super().method()

    def arguments_and_cells(first, second=2):
        kept = first + second
        gone = 1
        del gone

        def closure():
            return kept, first

        catch()
        return closure

    unbound_cell()
    free_variables()("a")
    Derived().method()
    (lambda x, *rest, **named: catch())(1, 2, k=3)
    arguments_and_cells(1)
    return seen


class Pause:
    def __await__(self):
        yield "paused"


async def waits_in_a_comprehension(count):
    # The comprehension is inlined: its variable is a hidden fast local of
    # this frame, bound while the coroutine waits.
    return [await Pause() for step in range(count)]


def suspended_frames():
    generator = (value * 2 for value in range(3))
    next(generator)
    coroutine = waits_in_a_comprehension(2)
    coroutine.send(None)

    def counts(limit):
        for step in range(limit):
            yield step

    counting = counts(3)
    next(counting)
    return [generator, coroutine, counting]


def test_fast_locals_are_the_pairs_the_proxy_shows(testing_module):
    cases = running_frames(testing_module)
    suspended = suspended_frames()
    for running in suspended:
        frame = getattr(running, "gi_frame", None) or running.cr_frame
        cases.append((frame.f_code.co_name, testing_module.copy_fast_locals(frame), list(frame.f_locals.items())))

    for name, copy, shown in cases:
        if READS_FAST_LOCALS:
            assert copy is not None and list(copy.items()) == shown, name
        else:
            assert copy is None
    assert ("step", 0) in cases[-2][2]  # the comprehension's hidden variable, bound
    suspended[1].close()


def test_frames_whose_locals_are_read_through_the_proxy(testing_module):
    # Names added through f_locals, a frame that has finished (its data now
    # the frame object's own), code that is not a function's, no real frame.
    changed = sys._getframe()
    changed.f_locals["added"] = "through f_locals"
    finished = finished_frame(1)
    others = [changed, finished, frame_running("module.py"), frame_like("x.py", 1)]
    assert [testing_module.copy_fast_locals(frame) for frame in others] == [None] * len(others)

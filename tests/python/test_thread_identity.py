"""The name and native id of the thread an event belongs to."""

import threading
from types import SimpleNamespace

import pytest


def identity_from_threading():
    thread = threading.current_thread()
    return thread.name, thread.native_id


def test_main_thread(testing_module):
    assert testing_module.current_thread() == identity_from_threading()


def test_started_thread(testing_module):
    seen = {}

    def body():
        seen["native"] = testing_module.current_thread()
        seen["threading"] = identity_from_threading()

    worker = threading.Thread(target=body, name="worker-7")
    worker.start()
    worker.join()
    assert seen["native"] == seen["threading"]
    assert seen["native"][0] == "worker-7"
    assert seen["native"][1] != threading.main_thread().native_id


def test_a_renamed_thread_shows_its_new_name(testing_module):
    thread = threading.current_thread()
    original = thread.name
    assert testing_module.current_thread()[0] == original
    thread.name = "renamed \u00e9"
    try:
        assert testing_module.current_thread()[0] == "renamed \u00e9"
    finally:
        thread.name = original


@pytest.mark.parametrize("name, error", [(b"t", TypeError), (None, TypeError)])
def test_unusable_thread_name(testing_module, monkeypatch, name, error):
    fake = SimpleNamespace(name=name, native_id=1)
    monkeypatch.setattr(threading, "current_thread", lambda: fake)
    with pytest.raises(error):
        testing_module.current_thread()


@pytest.mark.parametrize("name, shown", [("\ud800", "\ufffd"), ("w-\udcff-\U0001f600", "w-\ufffd-\U0001f600")])
def test_lone_surrogates_in_a_name_become_replacement_characters(testing_module, monkeypatch, name, shown):
    fake = SimpleNamespace(name=name, native_id=1)
    monkeypatch.setattr(threading, "current_thread", lambda: fake)
    assert testing_module.current_thread() == (shown, threading.get_native_id())


@pytest.mark.parametrize("native_id", [None, 1, -1, 2**64])
def test_the_native_id_is_the_systems_whatever_threading_says(testing_module, monkeypatch, native_id):
    # As in a forked child, where the thread that forked keeps its parent's.
    fake = SimpleNamespace(name="fake", native_id=native_id)
    monkeypatch.setattr(threading, "current_thread", lambda: fake)
    assert testing_module.current_thread() == ("fake", threading.get_native_id())

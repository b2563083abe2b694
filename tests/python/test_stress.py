"""Many threads recording at once, while parts are saved automatically and
the host saves too: every record is stored once, in order, under its thread."""

import threading

from recording_support import decode, storage, tracer  # noqa: F401  (fixtures)

HERE = __file__
THREADS = 8
CALLS = 400


def leaf(n):
    return n


def burst(calls):
    for n in range(calls):
        leaf(n)


def record_in_threads_while_saving(host):
    workers = [threading.Thread(target=burst, args=(CALLS,)) for _ in range(THREADS)]
    for worker in workers:
        worker.start()
    while any(worker.is_alive() for worker in workers):
        host.native_profiler.save_request_in_db()
    for worker in workers:
        worker.join()


def test_threads_recording_while_saving_lose_nothing(tracer, storage):
    trace = tracer(include=[HERE], threading=True, max_buffer_bytes=20_000)
    trace.run(record_in_threads_while_saving, trace.host)
    trace.native.save_request_in_db()

    by_thread = {}
    for payload in storage.payloads:
        for native_id, records in decode(payload)["frames"].items():
            by_thread.setdefault(native_id, []).extend(records)
    assert len(by_thread) == THREADS
    for records in by_thread.values():
        leaves = [(r["event"], r["arg"]) for r in records if r["co_name"] == "leaf"]
        assert leaves == [step for n in range(CALLS) for step in (("call", None), ("return", n))]

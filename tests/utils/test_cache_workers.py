"""The cache workers: calls on a few long-lived threads, and work done on a guessed key."""

import threading

import pytest

from morvane.utils import cache_workers
from morvane.utils.cache_workers import BackgroundCall, GuessedKey


def test_background_calls_share_a_few_long_lived_workers_and_run_side_by_side():

    threads = {BackgroundCall(threading.current_thread).result() for _ in range(20)}
    assert 1 <= len(threads) <= cache_workers._WORKER_THREADS and threading.current_thread() not in threads
    assert all(thread.name.startswith("morvane-cache") for thread in threads)
    # Two calls run at once: one waiting for the other does not hold it up.
    second_ran = threading.Event()
    first = BackgroundCall(lambda: second_ran.wait(10))
    BackgroundCall(second_ran.set).result()
    assert first.result() is True
    # A call made on a worker runs there at once instead of waiting behind itself.
    def nested():
        return threading.current_thread(), BackgroundCall(threading.current_thread).result()

    outer, inner = BackgroundCall(nested).result()
    assert outer is inner and outer in threads
    assert BackgroundCall(threading.current_thread, inline=True).result() is threading.current_thread()
    # Many calls later, still no thread beyond the workers.
    more = {BackgroundCall(threading.current_thread).result() for _ in range(50)}
    workers = {thread for thread in threading.enumerate() if thread.name.startswith("morvane-cache")}
    assert len(workers) == cache_workers._WORKER_THREADS and threads | more <= workers


@pytest.mark.parametrize("inline", [True, False], ids=["inline", "on-worker"])
def test_background_call_raises_the_functions_error(inline):

    def fail():
        raise KeyError("digest")

    call = BackgroundCall(fail, inline=inline)
    with pytest.raises(KeyError, match="digest"):
        call.result()


def _key_after(event, value):
    def compute():
        assert event.wait(10)
        return value

    return compute


@pytest.mark.parametrize(
    "key, work_fails, kept",
    [("abc", False, "result"), ("abc", True, "error"), ("def", False, None), ("def", True, None)],
    ids=["right", "right-work-fails", "wrong", "wrong-work-fails"],
)
def test_guessed_key_keeps_the_work_of_a_right_guess_only(key, work_fails, kept):

    working = threading.Event()
    guessed = GuessedKey(_key_after(working, key))

    def work():
        working.set()  # the key completes only once the work runs
        if work_fails:
            raise KeyError("load")
        return "result"

    if kept == "error":
        with pytest.raises(KeyError, match="load"):
            guessed.attempt("abc", work)
        return
    tried = guessed.attempt("abc", work)
    assert (tried.right, tried.result) == (kept is not None, kept)
    assert guessed.result() == key


def test_guessed_key_computed_inline_runs_no_work_on_a_wrong_guess_and_its_error_wins():

    calls = []
    guessed = GuessedKey(lambda: "def", inline=True)
    assert not guessed.attempt("abc", lambda: calls.append(1)).right and calls == []
    assert guessed.attempt("def", lambda: "result").result == "result"

    def fail():
        raise FileNotFoundError("model.onnx")

    for inline in (True, False):
        with pytest.raises(FileNotFoundError, match="model.onnx"):
            GuessedKey(fail, inline=inline).attempt("abc", lambda: "result")


# Files of an entry that something else took the place of: each is a miss that is built anew, never a hang.

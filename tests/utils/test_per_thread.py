import threading

import pytest

from morvane.utils.per_thread import PerThread


def test_each_thread_makes_and_keeps_its_own_state_and_a_failed_make_is_tried_again():
    made = []
    failures = iter([OSError("first make fails")])

    def make():
        failure = next(failures, None)
        if failure is not None:
            raise failure
        made.append(threading.get_ident())
        return {"thread": threading.get_ident()}

    per_thread = PerThread(make)
    with pytest.raises(OSError, match="first make fails"):
        per_thread.state
    mine = per_thread.state
    assert per_thread.state is mine and mine["thread"] == threading.get_ident()

    seen = []
    together = threading.Barrier(3)  # alive at once, so no thread id is reused

    def read_twice():
        seen.append((per_thread.state, per_thread.state))
        together.wait(10)

    threads = [threading.Thread(target=read_twice) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert len(made) == 4 and len(set(made)) == 4
    assert all(first is second and first is not mine for first, second in seen)

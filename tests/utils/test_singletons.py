"""The process-wide singleton helper that the factories and the temporary-directory manager share."""

import threading

import pytest

from morvane.backend.engine_catalog import BackendFactory
from morvane.optimizer.pass_catalog import OptimizerFactory
from morvane.utils.scratch_spaces import TempdirManager
from morvane.utils.singletons import process_singleton


def _class_with_slot():
    class Held:
        _Held__instance = None

    return Held


def test_threads_wait_for_the_whole_fill_and_share_one_instance():
    held = _class_with_slot()
    filling = threading.Event()
    release = threading.Event()
    fills = []

    def fill(instance):
        fills.append(instance)
        filling.set()
        release.wait(10)
        instance.table = {"done": True}

    seen = []
    first = threading.Thread(target=lambda: seen.append(process_singleton(held, "_Held__instance", fill)))
    first.start()
    assert filling.wait(10)
    others = [threading.Thread(target=lambda: seen.append(process_singleton(held, "_Held__instance", fill)))
              for _ in range(4)]
    for thread in others:
        thread.start()
    release.set()
    for thread in [first, *others]:
        thread.join(10)
    assert len(fills) == 1 and len(seen) == 5
    assert all(instance is fills[0] and instance.table == {"done": True} for instance in seen)


def test_a_failed_fill_stores_nothing_and_a_call_inside_fill_gets_the_instance_being_filled():
    held = _class_with_slot()

    def failing(instance):
        raise OSError("broken fill")

    with pytest.raises(OSError, match="broken fill"):
        process_singleton(held, "_Held__instance", failing)
    assert held._Held__instance is None

    inner = []

    def reentrant(instance):
        inner.append(process_singleton(held, "_Held__instance", reentrant))

    made = process_singleton(held, "_Held__instance", reentrant)
    assert inner == [made] and held._Held__instance is made


@pytest.mark.parametrize("cls", [BackendFactory, OptimizerFactory, TempdirManager])
def test_the_three_singletons(cls):
    assert cls() is cls()
    assert getattr(cls, f"_{cls.__name__}__instance") is cls()

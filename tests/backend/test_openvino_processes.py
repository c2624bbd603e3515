"""Processes sharing one OpenVINO cache directory (figures: python tests/support/openvino_stress.py)."""

import pytest

from support.openvino_stress import ENTRY_FILES, first_use_in_fresh_processes, kill_builders, race_builders

pytestmark = pytest.mark.slow


def test_builders_killed_at_random_moments_leave_nothing_behind(tmp_path):
    figures = kill_builders(tmp_path, kills=24, sequences=3)

    assert figures.kills == 24
    # Most kills land inside the construction, and some of them leave a
    # half-built scratch directory for the next builder to remove.
    assert figures.killed_mid_construction >= 12
    assert figures.left_scratch >= 1
    assert figures.wrong_outputs == 0
    assert figures.final_ok == 3
    assert figures.final_listings == [ENTRY_FILES] * 3


def test_four_processes_build_one_entry_once(tmp_path):
    figures = race_builders(tmp_path, rounds=10, processes=4)

    assert figures.constructions == 40
    assert (figures.failures, figures.wrong_outputs) == (0, 0)
    assert figures.conversions == 10  # one builder per round, the others reuse its entry
    assert figures.listings_ok == 10


def test_threads_of_a_fresh_process_make_their_first_use_at_once(tmp_path):
    # OpenVINO's first numpy conversions deadlocked in about a third of such
    # processes: 32 of them would all but surely catch it.
    figures = first_use_in_fresh_processes(tmp_path, processes=32, threads=8, parallel=8)

    assert (figures.hung, figures.failed) == (0, 0), figures.errors

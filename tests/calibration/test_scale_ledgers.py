import sys

import numpy as np
import pytest

from morvane.calibration import CalibrationTableTensorrt
from morvane.calibration import scale_ledgers


def test_module_exports():
    assert scale_ledgers.__all__ == ["CalibrationTableTensorrt"]


def test_table_is_the_given_mapping_not_a_copy():
    raw = {"a": 1.0}
    table = CalibrationTableTensorrt(table=raw)
    assert table.table is raw
    raw["b"] = 2.0
    table.table["c"] = "anything"
    assert table._to_list() == [["a", 1.0], ["b", 2.0], ["c", "anything"]]
    assert CalibrationTableTensorrt({})._to_list() == []


def test_to_list_gives_new_rows_in_table_order():
    raw = {"b": 2.0, "a": (1, 2)}
    table = CalibrationTableTensorrt(raw)
    rows = table._to_list()
    assert rows == [["b", 2.0], ["a", (1, 2)]]
    rows[0][1] = 99
    assert raw["b"] == 2.0


@pytest.mark.parametrize(
    "pair, expected, kind",
    [
        ((-3.0, 2.0), 3.0, float),
        ((1.0, -1.0), 1.0, float),
        ((-2, 2.0), 2, int),  # tie: the first one's absolute value
        ([0.5, -4], 4, int),
        (np.array([-0.25, 0.125], dtype=np.float32), 0.25, np.float32),
        ((np.float32(1.5), np.float32(-2.5)), 2.5, np.float32),
    ],
)
def test_from_calibration_cache_takes_larger_absolute_value(pair, expected, kind):
    table = CalibrationTableTensorrt.from_calibration_cache({"t": pair}).table
    assert table["t"] == expected
    assert type(table["t"]) is kind


def test_from_calibration_cache_keeps_order_and_returns_base_class():
    class Sub(CalibrationTableTensorrt):
        pass

    table = Sub.from_calibration_cache({"b": (0, 1), "a": (0, 2)})
    assert type(table) is CalibrationTableTensorrt
    assert list(table.table) == ["b", "a"]


@pytest.mark.parametrize(
    "cache, error",
    [
        ({"t": (1.0, 2.0, 3.0)}, ValueError),
        ({"t": 1.0}, TypeError),
        ({"t": ("x", 1.0)}, TypeError),
        ([("t", (1.0, 2.0))], AttributeError),
    ],
)
def test_from_calibration_cache_errors(cache, error):
    with pytest.raises(error):
        CalibrationTableTensorrt.from_calibration_cache(cache)


def test_str_renders_pretty_grid():
    text = str(CalibrationTableTensorrt({"b": 3.0, "a": 1}))
    assert text == (
        "+------+-----------+\n"
        "| name | threshold |\n"
        "+------+-----------+\n"
        "|  b   |    3.0    |\n"
        "|  a   |     1     |\n"
        "+------+-----------+"
    )


def test_str_needs_tabulate_only_when_printing(monkeypatch):
    monkeypatch.setitem(sys.modules, "tabulate", None)
    table = CalibrationTableTensorrt({"a": 1.0})
    with pytest.raises(ImportError):
        str(table)


def test_table_without_items_fails_on_use():
    table = CalibrationTableTensorrt(None)
    assert table.table is None
    with pytest.raises(AttributeError):
        table._to_list()

"""The backend base: calling, and normalising inputs and supplied outputs."""

from collections import OrderedDict

import pytest

from morvane.backend import Backend
from morvane.utils.common import TensorInfo


class _Described(Backend):
    """A backend that only describes a model; counts description calls."""

    def __init__(self, inputs=("a", "b"), outputs=("x", "y", "z"), call_base_init=True):
        if call_base_init:
            super().__init__()
        self._in = [TensorInfo(name=n, shape=[1]) for n in inputs]
        self._out = [TensorInfo(name=n, shape=[1]) for n in outputs]
        self.description_calls = 0
        self.run_calls = []

    def get_inputs(self):
        self.description_calls += 1
        return list(self._in)

    def get_outputs(self):
        self.description_calls += 1
        return list(self._out)

    def run(self, inputs, outputs=None, **kwargs):
        self.run_calls.append((inputs, outputs, kwargs))
        return ["result"]


def test_backend_is_abstract():
    with pytest.raises(TypeError):
        Backend()


def test_calling_runs_with_the_same_arguments():
    backend = _Described()
    assert backend([1, 2], outputs={"x": 3}, run_options="r") == ["result"]
    assert backend.run_calls == [([1, 2], {"x": 3}, {"run_options": "r"})]


@pytest.mark.parametrize(
    "inputs",
    [
        [1, 2],
        (1, 2),
        {"a": 1, "b": 2},
        {"b": 2, "a": 1},
        OrderedDict([("b", 2), ("a", 1)]),
    ],
    ids=["list", "tuple", "dict", "dict-reordered", "ordereddict"],
)
def test_inputs_become_a_mapping_in_model_order(inputs):
    backend = _Described()
    result = backend._inputs_ensure_dict(inputs)
    assert list(result.items()) == [("a", 1), ("b", 2)]
    # A mapping it produced comes back equivalent (the binding path normalises twice).
    again = backend._inputs_ensure_dict(result)
    assert list(again.items()) == [("a", 1), ("b", 2)]


def test_single_value_for_a_one_input_model():
    backend = _Described(inputs=("only",))
    marker = object()
    assert backend._inputs_ensure_dict(marker) == {"only": marker}


def test_dict_in_model_order_is_taken_as_is():
    backend = _Described()
    inputs = {"a": 1, "b": 2}
    assert backend._inputs_ensure_dict(inputs) is inputs


@pytest.mark.parametrize(
    "inputs, message",
    [
        ([1], "Expected 2 inputs"),
        ([1, 2, 3], "Expected 2 inputs"),
        ({"a": 1}, "missing ['b']"),
        ({"a": 1, "b": 2, "c": 3}, "unknown ['c']"),
        (object(), "single input value"),
    ],
    ids=["short-list", "long-list", "missing-name", "unknown-name", "single-for-two"],
)
def test_inputs_that_do_not_match_the_model(inputs, message):
    with pytest.raises(ValueError) as error:
        _Described()._inputs_ensure_dict(inputs)
    assert message in str(error.value)


def test_names_are_read_once_and_without_base_init():
    backend = _Described(call_base_init=False)
    for _ in range(3):
        backend._inputs_ensure_dict([1, 2])
        backend._outputs_ensure_dict([1, 2, 3])
    assert backend.description_calls == 2


@pytest.mark.parametrize(
    "outputs, expected",
    [
        ([1, 2, 3], [("x", 1), ("y", 2), ("z", 3)]),
        ({"z": 3, "x": 1}, [("x", 1), ("z", 3)]),
        ({"y": 2}, [("y", 2)]),
    ],
    ids=["list", "subset-reordered", "one-of-three"],
)
def test_supplied_outputs_as_mapping_in_model_order(outputs, expected):
    assert list(_Described()._outputs_ensure_dict(outputs).items()) == expected


def test_single_supplied_output_for_a_one_output_model():
    backend = _Described(outputs=("only",))
    assert backend._outputs_ensure_dict("buf") == {"only": "buf"}
    assert list(backend._outputs_ensure_list("buf")) == ["buf"]


@pytest.mark.parametrize("method", ["_outputs_ensure_dict", "_outputs_ensure_list"])
@pytest.mark.parametrize(
    "outputs, message",
    [
        ([1, 2], "Expected 3 outputs"),
        ({"w": 1}, "w"),
        ("buf", "single output value"),
    ],
    ids=["short-list", "unknown-name", "single-for-three"],
)
def test_supplied_outputs_that_do_not_match_the_model(method, outputs, message):
    with pytest.raises(ValueError) as error:
        getattr(_Described(), method)(outputs)
    assert message in str(error.value)


def test_outputs_as_list_need_every_output_in_model_order():
    backend = _Described()
    assert list(backend._outputs_ensure_list({"z": 3, "y": 2, "x": 1})) == [1, 2, 3]
    with pytest.raises(ValueError, match=r"missing \['y'\]"):
        backend._outputs_ensure_list({"x": 1, "z": 3})

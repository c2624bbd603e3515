"""_core.BufferKey and _core.array_in_place: whether a later call passes exactly the
objects a binding was made for, laid out as they were."""

import gc
import weakref

import numpy as np
import pytest

from morvane._core import BufferKey, array_in_place


def _arrays():
    return np.zeros((2, 3), np.float32), np.ones((2, 3), np.float32)


def _key(a, b, whole=True):
    return BufferKey(("a", "b"), [a, b], [None, None], whole)


@pytest.mark.parametrize(
    "given, whole, expected",
    [
        (lambda a, b: [a, b], True, True),
        (lambda a, b: (a, b), True, True),
        (lambda a, b: {"b": b, "a": a}, True, True),
        (lambda a, b: {"a": a, "b": b}, False, True),
        # Positional forms stand for all of the model's names only.
        (lambda a, b: [a, b], False, False),
        (lambda a, b: (a, b), False, False),
        (lambda a, b: [b, a], True, False),
        (lambda a, b: [a], True, False),
        (lambda a, b: [a, b, a], True, False),
        (lambda a, b: {"a": a}, True, False),
        (lambda a, b: {"a": a, "b": b, "c": a}, True, False),
        (lambda a, b: {"a": a, "c": b}, True, False),
        (lambda a, b: [a, b.copy()], True, False),  # equal contents, another object
        (lambda a, b: [a, b[...]], True, False),  # a view of the same memory
        (lambda a, b: None, True, False),
        (lambda a, b: a, True, False),  # a single value needs a key of one name
    ],
)
def test_forms_of_a_call(given, whole, expected):
    a, b = _arrays()
    assert _key(a, b, whole).matches(given(a, b)) is expected


def test_a_single_value_matches_a_whole_key_of_one_name():
    a, _ = _arrays()
    assert BufferKey(("a",), [a], [None], True).matches(a)
    assert not BufferKey(("a",), [a], [None], False).matches(a)
    assert not BufferKey(("a",), [a], [None], True).matches([a.copy()])


def _set_shape(array):
    array.shape = (3, 2)


def _set_dtype(array):
    array.dtype = np.int32


def _resize(array):
    array.resize((4, 3), refcheck=False)


def _read_only(array):
    array.flags.writeable = False


@pytest.mark.parametrize("change", [_set_shape, _set_dtype, _resize, _read_only])
def test_a_change_of_the_same_arrays_layout_is_seen(change):
    a, b = _arrays()
    key = _key(a, b)
    change(b)
    assert not key.matches([a, b])


def test_an_equal_element_type_of_another_object_is_the_same_layout():
    a, b = _arrays()
    key = _key(a, b)
    a.dtype = np.dtype("=f4")  # a new descriptor object, equal to the old one
    assert key.matches([a, b])
    a.dtype = np.dtype(">f4")
    assert not key.matches([a, b])


def test_a_layout_function_decides_for_other_values():
    calls = []

    def layout_of(value):
        calls.append(value)
        return ("layout", len(value))

    value = [1, 2]
    key = BufferKey(("v",), [value], [(layout_of, ("layout", 2))], True)
    assert key.matches({"v": value}) and calls == [value]
    value.append(3)
    assert not key.matches({"v": value})
    assert not key.matches({"v": [1, 2]}) and len(calls) == 2  # another object: not asked


def test_errors_of_a_layout_function_reach_the_caller():
    def layout_of(value):
        raise KeyError("no layout")

    value = object()
    key = BufferKey(("v",), [value], [(layout_of, None)], True)
    with pytest.raises(KeyError, match="no layout"):
        key.matches([value])


@pytest.mark.parametrize(
    "names, values, layouts, error",
    [
        (("a", "b"), [np.zeros(1)], [None], ValueError),
        (("a",), [np.zeros(1)], [None, None], ValueError),
        (("a",), [[1.0]], [None], TypeError),  # only arrays are read without a layout
        ((1,), [np.zeros(1)], [None], TypeError),
        (("a",), [object()], [(len,)], TypeError),
        (("a",), [object()], ["layout"], TypeError),
    ],
)
def test_bad_keys_are_refused(names, values, layouts, error):
    with pytest.raises(error):
        BufferKey(names, values, layouts, True)


def test_the_key_keeps_its_objects_alive():
    # So that no new object can take a bound object's address while it is kept.
    a = np.zeros(4, np.float32)
    alive = weakref.ref(a)
    key = BufferKey(("a",), [a], [None], True)
    del a
    gc.collect()
    assert alive() is not None
    del key
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "make_array, readable, writeable",
    [
        (lambda: np.zeros((2, 3), np.float32), True, True),
        (lambda: np.zeros((3, 2), np.float32).T, False, False),
        (lambda: np.zeros(4, ">f4"), False, False),
        (lambda: np.frombuffer(bytes(16), np.float32), True, False),
        (lambda: np.frombuffer(bytearray(17), np.float32, count=4, offset=1), False, False),
        (lambda: np.array(1.5), True, True),
        (lambda: np.zeros(3, "U4"), True, True),
    ],
    ids=["dense", "transposed", "big-endian", "read-only", "unaligned", "0-d", "strings"],
)
def test_array_in_place(make_array, readable, writeable):
    array = make_array()
    assert array_in_place(array, False) is readable
    assert array_in_place(array, True) is writeable


def test_array_in_place_needs_an_array():
    with pytest.raises(TypeError, match="numpy.ndarray"):
        array_in_place([1.0], False)

import os
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

from morvane.calibration import CalibrationTableTensorrt, calibrate
from morvane.calibration import range_gathering
from morvane.calibration.range_gathering import _CalibrationDataReader
from morvane.utils import onnx as onnx_utils
from morvane.utils.cache_root import cache_root
from support import STAND_INS


def conv_relu_model(batch, channels=4):
    """x[batch, 3, 8, 8] -> Conv -> c -> Relu -> y."""
    weights = np.random.default_rng(0).standard_normal((channels, 3, 3, 3)).astype(np.float32)
    graph = helper.make_graph(
        [
            helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
            helper.make_node("Relu", ["c"], ["y"]),
        ],
        "conv_relu",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, channels, 8, 8])],
        [numpy_helper.from_array(weights, "w")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def batches(count, batch=2, seed=1):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((batch, 3, 8, 8)).astype(np.float32) for _ in range(count)]


def expected_min_max(model, data):
    """max(|min|, |max|) of x, c and y over all batches, computed independently."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    model.graph.output.append(helper.make_tensor_value_info("c", TensorProto.FLOAT, None))
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    ys, cs = zip(*(session.run(["y", "c"], {"x": batch}) for batch in data))
    return {
        name: float(np.abs(np.stack(values)).max())
        for name, values in (("x", data), ("c", cs), ("y", ys))
    }


@pytest.fixture(autouse=True)
def _private_dirs(tmp_path, monkeypatch):
    """Runs every test in an empty working directory with its own temp root."""
    work = tmp_path / "work"
    work.mkdir()
    temp_root = tmp_path / "tmp"
    temp_root.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(tempfile, "tempdir", str(temp_root))
    yield
    assert os.listdir(work) == []
    assert os.listdir(temp_root) == []


def test_module_exports():
    assert range_gathering.__all__ == ["calibrate"]
    assert range_gathering._AUGMENTED_MODEL_PATH == ".augmented_model.onnx"


def test_min_max_on_fixed_batch_matches_ranges():
    model = conv_relu_model(2)
    data = batches(4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = calibrate(model, data, batches_count_for_calibration=4)
    assert type(table) is CalibrationTableTensorrt
    expected = expected_min_max(model, data)
    assert set(table.table) >= set(expected)
    for name, value in expected.items():
        assert type(table.table[name]) is float
        assert table.table[name] == pytest.approx(value, rel=1e-6)


def skewed_batches(count, batch=2, seed=3):
    """Mostly small values with a few large outliers per batch: a long-tailed distribution."""
    rng = np.random.default_rng(seed)
    data = []
    for _ in range(count):
        array = (rng.standard_normal((batch, 3, 8, 8)) * 0.1).astype(np.float32)
        array.flat[rng.choice(array.size, 2, replace=False)] = 20.0
        data.append(array)
    return data


def test_entropy_gives_plain_float_thresholds(capsys):
    model = conv_relu_model(2)
    data = skewed_batches(4)
    table = calibrate(model, data, method="Entropy", batches_count_for_calibration=4)
    expected = expected_min_max(model, data)
    assert set(table.table) >= set(expected)
    for name, bound in expected.items():
        value = table.table[name]
        assert type(value) is float
        assert 0 < value <= bound * (1 + 1e-6)
    # A real search: outliers are clipped, the bulk keeps its resolution.
    assert table.table["x"] < 0.5 * expected["x"]
    assert table.table["y"] < 0.5 * expected["y"]
    min_max = calibrate(model, data, batches_count_for_calibration=4)
    assert min_max.table["x"] == pytest.approx(expected["x"])


LIGHT_MODELS = Path(onnx.__file__).parent / "backend" / "test" / "data" / "light"


# IR 3 models that list their weights among the graph inputs, before the data.
# (DenseNet-121 too, but ONNX Runtime's calibrator takes about 30 s to augment it.)
@pytest.mark.parametrize("name", ["inception_v1", "squeezenet", "vgg19"])
def test_weights_among_the_inputs_are_not_the_data_input(name):
    model = onnx.load(LIGHT_MODELS / f"light_{name}.onnx")
    initializers = {initializer.name for initializer in model.graph.initializer}
    assert model.graph.input[0].name in initializers
    data = [np.random.default_rng(0).standard_normal((1, 3, 224, 224)).astype(np.float32)]
    table = calibrate(model, data, batches_count_for_calibration=1)
    assert list(table.table)[0] == "data_0"
    assert table.table["data_0"] == pytest.approx(float(np.abs(data[0]).max()))


def test_model_whose_inputs_are_all_initializers_is_refused(no_calibrator):
    model = conv_relu_model(2)
    model.graph.initializer.append(numpy_helper.from_array(np.zeros((2, 3, 8, 8), np.float32), "x"))
    with pytest.raises(ValueError, match="no input to calibrate"):
        calibrate(model, batches(1))


def test_table_comes_in_graph_order():
    table = calibrate(conv_relu_model(2), batches(2), batches_count_for_calibration=2)
    assert list(table.table) == ["x", "c", "y"]


def test_calibrating_twice_gives_the_same_files(tmp_path, monkeypatch):
    # The calibrator hands its tensors over in set order, which string hashing
    # changes from process to process: here one run gets them sorted by name,
    # the other in reverse.
    original = range_gathering.create_calibrator

    def calibrator_in_order(descending):
        def create(**kwargs):
            calibrator = original(**kwargs)
            compute_data = calibrator.compute_data

            def ordered_data():
                data = compute_data()
                data.data = dict(sorted(data.data.items(), reverse=descending))
                return data

            calibrator.compute_data = ordered_data
            return calibrator

        return create

    files = []
    for descending in (False, True):
        monkeypatch.setattr(range_gathering, "create_calibrator", calibrator_in_order(descending))
        table = calibrate(conv_relu_model(2), batches(3), batches_count_for_calibration=3)
        paths = [tmp_path / f"{descending}.cache", tmp_path / f"{descending}.json", tmp_path / f"{descending}.flatbuffers"]
        table.to_file_tensorrt(paths[0])
        table.to_file_json(paths[1])
        table.to_file_flatbuffers(paths[2])
        files.append([path.read_bytes() for path in paths])
    assert files[0] == files[1]


@pytest.mark.parametrize("as_path", [str, lambda p: p])
def test_model_given_as_path(tmp_path, as_path):
    path = tmp_path / "model.onnx"
    onnx.save(conv_relu_model(2), path)
    table = calibrate(as_path(path), batches(2), batches_count_for_calibration=2)
    assert {"x", "c", "y"} <= set(table.table)


def test_dynamic_batch_takes_dataset_batch_size():
    data = batches(3, batch=8)
    with pytest.warns(RuntimeWarning) as record:
        table = calibrate(conv_relu_model("N"), data, batches_count_for_calibration=3)
    messages = [str(w.message) for w in record]
    assert messages == ["Input batch size was taken from dataloader (8) because the model has dynamic batch size"]
    assert table.table["x"] == pytest.approx(float(np.abs(np.stack(data)).max()))


def test_too_little_data_warns_and_still_gives_a_table():
    data = batches(3)
    with pytest.warns(RuntimeWarning) as record:
        table = calibrate(conv_relu_model(2), data)
    assert [str(w.message) for w in record] == [
        "Not enough data in dataset. Calibration process was interrupted at 3 batches, "
        "required number of batches is 128."
    ]
    assert table.table["x"] == pytest.approx(float(np.abs(np.stack(data)).max()))


def test_generator_keeps_its_first_batch():
    data = batches(4)
    data[0] = data[0] * 100  # the largest values are in the probed batch
    table = calibrate(conv_relu_model(2), (batch for batch in data), batches_count_for_calibration=4)
    assert table.table["x"] == pytest.approx(float(np.abs(data[0]).max()))


def test_batch_count_limits_what_is_fed():
    data = batches(4)
    data[2] = data[2] * 100
    table = calibrate(conv_relu_model(2), data, batches_count_for_calibration=2)
    assert table.table["x"] == pytest.approx(float(np.abs(np.stack(data[:2])).max()))


def test_torch_batches_with_grad_are_fed():
    data = [torch.randn(2, 3, 8, 8, requires_grad=True) for _ in range(2)]
    table = calibrate(conv_relu_model(2), data, batches_count_for_calibration=2)
    expected = max(float(batch.detach().abs().max()) for batch in data)
    assert table.table["x"] == pytest.approx(expected)


@pytest.fixture
def no_calibrator(monkeypatch):
    def refuse(**kwargs):
        raise AssertionError("calibrator must not be created")

    monkeypatch.setattr(range_gathering, "create_calibrator", refuse)


@pytest.mark.parametrize("method", ["MinMax", "nonsense"])
def test_batch_size_mismatch_fails_before_any_calibrator(no_calibrator, method):
    with pytest.raises(RuntimeError) as info:
        calibrate(conv_relu_model(1), batches(2, batch=8), method=method)
    assert str(info.value) == "Dataset batch size (8) should equal to model input batch size (1)"


@pytest.mark.parametrize(
    "method, message",
    [
        ("minmax", "calibration_method should be 'MinMax' or 'Entropy', got minmax."),
        (None, "calibration_method should be 'MinMax' or 'Entropy', got None."),
    ],
)
def test_unknown_method(no_calibrator, method, message):
    drawn = []

    def dataset():
        for batch in batches(2):
            drawn.append(batch)
            yield batch

    with pytest.raises(ValueError) as info:
        calibrate(conv_relu_model(2), dataset(), method=method)
    assert str(info.value) == message
    assert len(drawn) == 1  # only after the probe


@pytest.mark.parametrize("method", [1, b"MinMax", type("S", (str,), {})("MinMax")])
def test_method_type_checked_before_anything(method):
    with pytest.raises(TypeError, match="method"):
        calibrate("/nonexistent/model.onnx", [], method=method)


@pytest.mark.parametrize(
    "dataset, error, match",
    [
        ([(np.zeros((2, 3, 8, 8), np.float32), 0)], AttributeError, "^Samples in dataset should implement shape method$"),
        ([], ValueError, "empty"),
        (5, TypeError, None),
    ],
)
def test_bad_datasets(no_calibrator, dataset, error, match):
    with pytest.raises(error, match=match) as info:
        calibrate(conv_relu_model(2), dataset)
    if error is AttributeError:
        assert isinstance(info.value.__cause__, AttributeError)


def test_failure_inside_calibrator_leaves_nothing_behind(monkeypatch):
    seen = {}
    original = range_gathering.create_calibrator

    def spy(**kwargs):
        seen.update(kwargs)
        calibrator = original(**kwargs)
        assert os.path.exists(kwargs["augmented_model_path"])

        def broken(reader):
            raise MemoryError("boom")

        calibrator.collect_data = broken
        return calibrator

    monkeypatch.setattr(range_gathering, "create_calibrator", spy)
    with pytest.raises(MemoryError, match="boom"):
        calibrate(conv_relu_model(2), batches(2))
    assert os.path.basename(seen["augmented_model_path"]) == ".augmented_model.onnx"
    # The working directory lives in the cache root's scratch area, which goes with it.
    assert Path(seen["augmented_model_path"]).parent.parent == cache_root() / ".scratch"
    assert not os.path.exists(seen["model"]) and not (cache_root() / ".scratch").exists()
    # The autouse fixture checks that the working and temp directories are empty.


def test_large_model_goes_through_external_data(monkeypatch):
    monkeypatch.setattr(onnx_utils, "_serialized", lambda model: None)  # too large for one message
    seen = {}
    original = range_gathering.create_calibrator

    def spy(**kwargs):
        seen.update(kwargs)
        assert os.path.exists(os.path.join(os.path.dirname(kwargs["model"]), "model.data"))
        return original(**kwargs)

    monkeypatch.setattr(range_gathering, "create_calibrator", spy)
    model = conv_relu_model(2, channels=64)  # weights above the 1 KiB inline limit
    before = model.SerializeToString()
    table = calibrate(model, batches(2), batches_count_for_calibration=2)
    assert seen["use_external_data_format"] is True
    assert {"x", "c", "y"} <= set(table.table)
    assert model.SerializeToString() == before


class _Batch:
    """A batch-like object with shape and numpy(), like a framework tensor."""

    def __init__(self, array):
        self.shape = array.shape
        self._array = array

    def numpy(self):
        return self._array


def test_reader_feeds_batches_and_stops():
    arrays = batches(3)
    reader = _CalibrationDataReader(dataset=[_Batch(arrays[0]), arrays[1], arrays[2]], input_name="x",
                                    batches_count_for_calibration=2)
    first = reader.get_next()
    assert list(first) == ["x"] and first["x"] is arrays[0]
    assert reader.get_next()["x"] is arrays[1]
    assert reader.get_next() is None
    assert reader._n == 2


def test_reader_warns_on_every_call_after_exhaustion():
    reader = _CalibrationDataReader([np.zeros((1,))], "x", 5)
    assert reader.get_next() is not None
    for _ in range(2):
        with pytest.warns(RuntimeWarning, match="interrupted at 1 batches, required number of batches is 5"):
            assert reader.get_next() is None
    assert reader._n == 1


def test_reader_with_zero_count_never_draws():
    def dataset():
        raise AssertionError("drawn")
        yield

    assert _CalibrationDataReader(dataset(), "x", 0).get_next() is None


def test_reader_checks_input_name_type():
    with pytest.raises(TypeError, match="input_name"):
        _CalibrationDataReader([], 5, 1)


def test_zero_batches_is_reported_by_the_calibrator():
    # ONNX Runtime's calibrator refuses to compute ranges from no data.
    with pytest.raises(ValueError, match="No data is collected"):
        calibrate(conv_relu_model(2), batches(1), batches_count_for_calibration=0)


def test_calibration_driver_is_loaded_on_first_use():
    # A fresh interpreter: the backends that read tables load no quantization
    # tools; the driver is the same function however it is reached.
    code = """
import sys
import morvane.backend.ort_tensorrt, morvane.calibration
assert "onnxruntime.quantization" not in sys.modules, "quantization tools loaded at import"
from morvane.calibration import calibrate
from morvane.calibration.range_gathering import calibrate as driver
assert calibrate is driver and "calibrate" in dir(morvane.calibration)
try:
    morvane.calibration.no_such_name
except AttributeError:
    print("ok")
"""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [STAND_INS, env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


_KILLED_CALIBRATION = """
import sys, time
sys.path.insert(0, {tests!r})
from calibration.test_range_gathering import batches, conv_relu_model
from morvane.calibration import calibrate


def dataset():
    yield from batches(2)
    print("calibrating", flush=True)  # the working files are written: the process dies here
    time.sleep(600)


calibrate(conv_relu_model(2), dataset())
"""


def _create(model):
    from morvane.backend.engine_catalog import BackendFactory
    from morvane.type import BackendType

    BackendFactory().create(model=model, backend_type=BackendType.ORT_CPU)


def _calibrate(model):
    calibrate(model, batches(1), batches_count_for_calibration=1)


@pytest.mark.parametrize("then", [_create, _calibrate], ids=["create", "calibrate"])
def test_next_use_of_the_cache_removes_what_a_killed_calibration_left(tmp_path, then):
    temp = tmp_path / "child-temp"  # ONNX Runtime leaves a file of its own there
    temp.mkdir()
    env = {**os.environ, "MORVANE_CACHE_DIR": str(cache_root()), "TMPDIR": str(temp)}
    code = _KILLED_CALIBRATION.format(tests=str(Path(__file__).resolve().parents[1]))
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calibrating"
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    def left():
        return [*temp.glob("morvane_calib_*"), *cache_root().glob(".scratch/*")]

    assert left() != []
    then(conv_relu_model(2, channels=2))
    assert left() == []

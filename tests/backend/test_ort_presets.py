"""The ONNX Runtime presets: what each hands to the session, and the platform helpers."""

import contextlib
import importlib
import json
import sys
import types
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import morvane.backend
from support.files import PathLike
from support.fakes.fake_session import install_fake_session
from morvane.backend.ort_cpu import OrtCpuBackend
from morvane.backend.ort_cuda import OrtCudaBackend
from morvane.backend.ort_openvino import OrtOpenvinoBackend
from morvane.calibration import CalibrationTableTensorrt
from morvane.utils import openvino as openvino_utils

# Session option fields a preset may touch; the rest is compared as a whole.
_SESSION_FIELDS = (
    "inter_op_num_threads",
    "intra_op_num_threads",
    "graph_optimization_level",
    "execution_mode",
    "enable_cpu_mem_arena",
    "enable_mem_pattern",
    "log_severity_level",
)


def _model(nodes, initializers=()):
    graph = helper.make_graph(
        nodes,
        "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
        list(initializers),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    return model


@pytest.fixture(scope="module")
def plain_model():
    return _model([helper.make_node("Relu", ["x"], ["y"])])


@pytest.fixture(scope="module")
def qdq_model():
    """x -> QuantizeLinear -> DequantizeLinear -> y."""
    return _model(
        [
            helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
            helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"]),
        ],
        [
            numpy_helper.from_array(np.array(0.1, np.float32), "s"),
            numpy_helper.from_array(np.array(0, np.uint8), "z"),
        ],
    )


@pytest.fixture
def sessions(monkeypatch):
    return install_fake_session(monkeypatch)


def _fields(options):
    return {name: getattr(options, name) for name in _SESSION_FIELDS}


def _defaults_except(**changes):
    fields = _fields(ort.SessionOptions())
    fields.update(changes)
    return fields


# -- CPU -----------------------------------------------------------------------


def test_cpu_runs_for_real(plain_model):
    x = np.array([[-1, 2, -3, 4]], np.float32)
    np.testing.assert_array_equal(OrtCpuBackend(plain_model)(x)[0], np.maximum(x, 0))


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, {}),
        ((2, 4), {}, {"inter_op_num_threads": 2, "intra_op_num_threads": 4}),
        ((), {"inter_op_num_threads": 0}, {"inter_op_num_threads": 0}),
        ((), {"intra_op_num_threads": 3}, {"intra_op_num_threads": 3}),
    ],
    ids=["defaults", "positional", "zero-is-a-value", "intra-only"],
)
def test_cpu_session_options(plain_model, sessions, args, kwargs, expected):
    OrtCpuBackend(plain_model, *args, **kwargs)
    session = sessions.last
    assert session.providers == ["CPUExecutionProvider"]
    assert _fields(session.sess_options) == _defaults_except(**expected)


def test_cpu_forwards_other_keywords(plain_model, sessions):
    options = {"arena_extend_strategy": "kSameAsRequested"}
    OrtCpuBackend(plain_model, provider_options=options, disable_fallback=False)
    assert sessions.last.provider_options[0] is options
    assert not sessions.last.fallback_disabled


@pytest.mark.parametrize(
    "construct",
    [
        lambda m: OrtCpuBackend(m, session_options=ort.SessionOptions()),
        lambda m: OrtCpuBackend(m, provider_name="CUDAExecutionProvider"),
        lambda m: OrtCpuBackend(m, 1, 1, {}),
        lambda m: OrtCpuBackend(),
        lambda m: OrtCudaBackend(m, provider_name="CPUExecutionProvider"),
        lambda m: OrtCudaBackend(m, None, None),
        lambda m: OrtOpenvinoBackend(m, provider_options={}),
        lambda m: OrtOpenvinoBackend(m, session_options=ort.SessionOptions()),
        lambda m: OrtOpenvinoBackend(m, None, None, None, None, None, None),
    ],
    ids=["cpu-session-options", "cpu-provider-name", "cpu-4-positional", "cpu-no-model",
         "cuda-provider-name", "cuda-3-positional", "ov-provider-options", "ov-session-options",
         "ov-7-positional"],
)
def test_preset_argument_errors(plain_model, sessions, construct):
    with pytest.raises(TypeError):
        construct(plain_model)
    assert sessions.sessions == []


# -- CUDA ----------------------------------------------------------------------


def test_cuda_forwards_options_as_given(plain_model, sessions):
    OrtCudaBackend(plain_model)
    assert sessions.last.providers == ["CUDAExecutionProvider"]
    assert sessions.last.provider_options == [{}]

    options, session_options = {}, ort.SessionOptions()
    OrtCudaBackend(plain_model, options, session_options=session_options)
    assert sessions.last.provider_options[0] is options
    assert sessions.last.sess_options is session_options


# -- providers this ONNX Runtime build lacks -----------------------------------


@pytest.mark.filterwarnings("ignore:Specified provider")
@pytest.mark.parametrize(
    "provider, construct",
    [
        ("CUDAExecutionProvider", lambda m, trt: OrtCudaBackend(m)),
        ("OpenVINOExecutionProvider", lambda m, trt: OrtOpenvinoBackend(m)),
        ("TensorrtExecutionProvider", lambda m, trt: trt.backend(m)),
    ],
)
def test_unavailable_provider_is_reported(plain_model, trt, provider, construct):
    if provider in ort.get_available_providers():
        pytest.skip(f"{provider} is available here")
    if provider == "OpenVINOExecutionProvider" and not openvino_utils.is_openvino_available():
        pytest.skip("openvino is not installed")
    with pytest.raises(RuntimeError, match=f"^Provider {provider} is not supported$"):
        construct(plain_model, trt)


# -- OpenVINO ------------------------------------------------------------------


@pytest.fixture
def openvino_available(monkeypatch):
    monkeypatch.setattr("morvane.backend.ort.is_openvino_available", lambda: True)


# What the provider is handed; tests/ovep shows on the real provider that it
# takes all of it and what it makes of it.
_OV_BASE = {"device_type": "CPU", "precision": "FP32"}


@pytest.mark.usefixtures("openvino_available")
@pytest.mark.parametrize(
    "qdq, kwargs, expected",
    [
        (False, {}, _OV_BASE),
        (False, {"model_cache_dir": Path("/nonexistent/morvane")}, _OV_BASE),
        (False, {"model_cache_dir": "link"}, _OV_BASE),
        (False, {"openvino_num_threads": 8}, dict(_OV_BASE, num_of_threads="8")),
        (False, {"openvino_num_threads": np.int64(2)}, dict(_OV_BASE, num_of_threads="2")),
        (False, {"openvino_num_threads": 0}, _OV_BASE),
        (True, {"model_cache_dir": Path("link")}, dict(_OV_BASE, enable_qdq_optimizer="True", cache_dir="REAL")),
        (True, {"model_cache_dir": "link", "openvino_num_threads": 1},
         dict(_OV_BASE, enable_qdq_optimizer="True", cache_dir="REAL", num_of_threads="1")),
    ],
    ids=["plain", "plain-missing-dir", "plain-dir", "threads", "numpy-threads", "zero-threads",
         "qdq-dir", "qdq-str-dir-threads"],
)
def test_openvino_provider_options(plain_model, qdq_model, sessions, tmp_path, monkeypatch, qdq, kwargs, expected):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path)
    OrtOpenvinoBackend(qdq_model if qdq else plain_model, **kwargs)
    session = sessions.last
    assert session.providers == ["OpenVINOExecutionProvider"]
    # The directory goes over resolved: absolute, and free of the symbolic link.
    real = str((tmp_path / "real").resolve())
    assert session.provider_options == [{k: real if v == "REAL" else v for k, v in expected.items()}]


@pytest.mark.usefixtures("openvino_available")
def test_openvino_hands_on_the_input_example(plain_model, sessions):
    OrtOpenvinoBackend(plain_model)
    assert sessions.last.kwargs == {"input_example": None}
    example = np.zeros((1, 4), np.float32)
    OrtOpenvinoBackend(plain_model, example)
    assert sessions.last.kwargs["input_example"] is example


@pytest.mark.usefixtures("openvino_available")
@pytest.mark.parametrize("cache_dir", [None, Path("/nonexistent/morvane"), "a-file"])
def test_openvino_qdq_model_needs_a_cache_dir(qdq_model, sessions, tmp_path, monkeypatch, cache_dir):
    monkeypatch.chdir(tmp_path)
    Path("a-file").touch()  # the provider cannot compile into a regular file
    with pytest.raises(ValueError, match=f"^Got invalid cache dir: {cache_dir}$"):
        OrtOpenvinoBackend(qdq_model, model_cache_dir=cache_dir)
    assert sessions.sessions == []


@pytest.mark.usefixtures("openvino_available")
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"openvino_num_threads": -1}, ValueError, "openvino_num_threads must be >= 0, got -1"),
        ({"openvino_num_threads": "4"}, TypeError, "openvino_num_threads must be an int, got str"),
        ({"openvino_num_threads": True}, TypeError, "openvino_num_threads must be an int, got bool"),
        ({"openvino_num_threads": 2.0}, TypeError, "openvino_num_threads must be an int, got float"),
        ({"model_cache_dir": 3}, TypeError, "model_cache_dir must be a str or path-like, got int"),
    ],
)
def test_openvino_bad_values(plain_model, qdq_model, sessions, kwargs, error, message):
    model = qdq_model if "model_cache_dir" in kwargs else plain_model
    with pytest.raises(error, match=f"^{message}$"):
        OrtOpenvinoBackend(model, **kwargs)
    assert sessions.sessions == []


@pytest.mark.usefixtures("openvino_available")
def test_openvino_refuses_serialized_bytes(plain_model, sessions):
    with pytest.raises(Exception):
        OrtOpenvinoBackend(plain_model.SerializeToString())
    assert sessions.sessions == []


@pytest.mark.parametrize(
    "patch, expected",
    [
        (lambda mp: None, True),
        (lambda mp: mp.setattr(openvino_utils.importlib.util, "find_spec", lambda name: None), False),
        (lambda mp: mp.setitem(sys.modules, "openvino", types.ModuleType("openvino")), False),
    ],
    ids=["installed", "not-found", "module-without-spec"],
)
def test_is_openvino_available(monkeypatch, patch, expected):
    if expected and importlib.util.find_spec("openvino") is None:
        pytest.skip("openvino is not installed")
    patch(monkeypatch)
    assert openvino_utils.is_openvino_available() is expected


# -- TensorRT ------------------------------------------------------------------


class _TrtStandIn:
    """``morvane.utils.tensorrt`` replaced by a module whose platform is settable."""

    def __init__(self, module):
        self.module = module
        self.version = "10.0.1"
        self.has_fast_fp16 = True
        self.platform_calls = 0

    def get_platform_info(self):
        self.platform_calls += 1
        has_fp16_flag = not self.version.startswith("11.")
        return types.SimpleNamespace(
            version=self.version, has_fast_fp16=self.has_fast_fp16 and has_fp16_flag, has_fp16_flag=has_fp16_flag
        )

    def backend(self, *args, **kwargs):
        return self.module.OrtTensorrtBackend(*args, **kwargs)


@contextlib.contextmanager
def _fresh_ort_tensorrt():
    """Imports morvane.backend.ort_tensorrt anew; restores the previous state afterwards."""
    saved_module = sys.modules.pop("morvane.backend.ort_tensorrt", None)
    saved_attr = morvane.backend.__dict__.get("ort_tensorrt")
    try:
        yield lambda: importlib.import_module("morvane.backend.ort_tensorrt")
    finally:
        sys.modules.pop("morvane.backend.ort_tensorrt", None)
        if saved_module is not None:
            sys.modules["morvane.backend.ort_tensorrt"] = saved_module
        if saved_attr is not None:
            morvane.backend.ort_tensorrt = saved_attr
        else:
            morvane.backend.__dict__.pop("ort_tensorrt", None)


@pytest.fixture
def trt(monkeypatch):
    fake_utils = types.ModuleType("morvane.utils.tensorrt")
    monkeypatch.setitem(sys.modules, "morvane.utils.tensorrt", fake_utils)
    stand_in = _TrtStandIn(None)
    fake_utils.get_platform_info = stand_in.get_platform_info
    with _fresh_ort_tensorrt() as import_module:
        stand_in.module = import_module()
        yield stand_in


def test_trt_module_needs_tensorrt_only_for_fp16(plain_model, sessions, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorrt", None)  # import tensorrt fails
    monkeypatch.delitem(sys.modules, "morvane.utils.tensorrt", raising=False)
    monkeypatch.delattr(morvane.utils, "tensorrt", raising=False)
    with _fresh_ort_tensorrt() as import_module:
        module = import_module()
        module.OrtTensorrtBackend(plain_model, tmp_path, calibration_table=CalibrationTableTensorrt(dict(_TABLE)))
        assert sessions.last.provider_options[0]["trt_int8_enable"] == "True"
        with pytest.raises(ImportError):
            module.OrtTensorrtBackend(plain_model, enable_fp16=True)


_TABLE = {"x": 1.5, "q": 0.25, "y": 12.0}
_TABLE_NAME = "calibration_table.flatbuffers"


def _disabled_session_options(session):
    assert session.sess_options.graph_optimization_level == ort.GraphOptimizationLevel.ORT_DISABLE_ALL


def test_trt_only_model(plain_model, qdq_model, sessions, trt):
    trt.backend(plain_model)
    assert sessions.last.providers == ["TensorrtExecutionProvider"]
    assert sessions.last.provider_options == [{}]
    _disabled_session_options(sessions.last)

    trt.backend(qdq_model)
    assert sessions.last.provider_options == [{"trt_int8_enable": "True"}]
    assert trt.platform_calls == 0


def _digest(model):
    from morvane.utils.cache_keys import model_md5

    return model_md5(model)


def _provider_dir(session):
    """Where the provider keeps its engines and looks for the table."""
    return Path(session.provider_options[0]["trt_engine_cache_path"])


@pytest.mark.parametrize("given_as", ["path", "proto"])
def test_trt_engine_cache(plain_model, sessions, trt, tmp_path, monkeypatch, given_as):
    (tmp_path / "cache").mkdir()
    monkeypatch.chdir(tmp_path)
    model_file = tmp_path / "model.onnx"
    model_file.write_bytes(plain_model.SerializeToString())
    model = {"path": str(model_file), "proto": plain_model}[given_as]
    trt.backend(model, Path("cache"))
    # The provider names a model's engines by its file name and graph structure
    # only: each model gets a directory of its own, named by its digest.
    expected = tmp_path / "cache" / _digest(model)
    assert sessions.last.provider_options == [{
        "trt_engine_cache_enable": "True",
        "trt_engine_cache_path": expected.resolve(),
    }]
    assert expected.is_dir()
    trt.backend(model, Path("cache"), engine_cache_enable=False)
    assert sessions.last.provider_options == [{}]


def test_trt_models_of_one_structure_keep_their_engines_apart(sessions, trt, tmp_path):
    weights = [numpy_helper.from_array(np.full(4, value, np.float32), "w") for value in (1.0, 2.0)]
    models = [_model([helper.make_node("Mul", ["x", "w"], ["y"])], [w]) for w in weights]
    for model in models:
        trt.backend(model, tmp_path)
    first, second = (_provider_dir(session) for session in sessions.sessions)
    assert first != second and first.parent == second.parent == tmp_path.resolve()
    trt.backend(models[0], tmp_path)  # the same model again: the same engines
    assert _provider_dir(sessions.last) == first


def test_trt_second_model_of_one_structure_computes_with_its_own_weights(sessions, trt, tmp_path):
    # The provider would take the first model's cached engine for the second.
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    for value in (1.0, 2.0, 3.0):
        model = _model([helper.make_node("Mul", ["x", "w"], ["y"])],
                       [numpy_helper.from_array(np.full(4, value, np.float32), "w")])
        np.testing.assert_array_equal(trt.backend(model, tmp_path)(x)[0], x * value)


def _mul_model(value):
    return _model([helper.make_node("Mul", ["x", "w"], ["y"])],
                  [numpy_helper.from_array(np.full(4, value, np.float32), "w")])


@pytest.mark.parametrize("weights", ["inside", "external"])
@pytest.mark.parametrize("kind", [str, Path])
def test_trt_retrained_model_file_computes_with_its_new_weights(sessions, trt, tmp_path, weights, kind):
    # Under one file name, new weights (in the file or only in its data file)
    # would meet the engine the provider built for the old ones.
    model_file = tmp_path / "deploy" / "model.onnx"
    model_file.parent.mkdir()
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    for value in (1.0, 2.0, 1.0):
        (model_file.parent / "model.data").unlink(missing_ok=True)  # onnx appends to a data file
        onnx.save(_mul_model(value), str(model_file), save_as_external_data=weights == "external",
                  location="model.data", size_threshold=0)
        np.testing.assert_array_equal(trt.backend(kind(model_file), tmp_path / "cache")(x)[0], x * value)
    first, second, third = (_provider_dir(session) for session in sessions.sessions)
    assert first == third != second and first.parent == second.parent == (tmp_path / "cache").resolve()


def test_trt_cache_entry_file_keeps_the_directory_of_its_entry(plain_model, sessions, trt, tmp_path, monkeypatch):
    # The entry's directory is named by the model's digest already and its
    # record vouches for the file: the file is not digested again.
    from morvane.utils.cache_entry import CheckedPath

    (tmp_path / "model.onnx").write_bytes(plain_model.SerializeToString())
    monkeypatch.setattr(trt.module, "model_md5", lambda *args: pytest.fail("the entry's file was digested"))
    trt.backend(CheckedPath(tmp_path, "model.onnx"), tmp_path)
    assert sessions.last.provider_options == [{
        "trt_engine_cache_enable": "True",
        "trt_engine_cache_path": tmp_path.resolve(),
    }]


@pytest.mark.parametrize("kind", [str, Path, PathLike])
@pytest.mark.parametrize("with_table", [False, True])
def test_trt_cache_dir_as_given_and_created(plain_model, sessions, trt, tmp_path, kind, with_table):
    cache = tmp_path / "not" / "yet"
    table = CalibrationTableTensorrt(dict(_TABLE)) if with_table else None
    trt.backend(plain_model, kind(cache), calibration_table=table)
    provider_dir = cache / _digest(plain_model)
    assert provider_dir.is_dir()
    assert _provider_dir(sessions.last) == provider_dir.resolve()
    if with_table:
        assert CalibrationTableTensorrt.from_file_flatbuffers(provider_dir / _TABLE_NAME).table == _TABLE


def test_trt_cache_dir_of_another_type_is_refused(plain_model, sessions, trt):
    with pytest.raises(TypeError, match="model_cache_dir must be a str or path-like"):
        trt.backend(plain_model, 42)
    assert sessions.sessions == []


_SLOW_FP16 = (
    "OrtTensorrtBackend: FP16 was asked for, but the platform (TensorRT 10.0.1) has no fast FP16: "
    "the engine is built without FP16"
)
_NO_FP16_FLAG = (
    "OrtTensorrtBackend: FP16 was asked for, but TensorRT 11.4.0 has no FP16 flag (it takes each layer's "
    "precision from the network's own tensor types): the engine is built in the model's own precision"
)


@pytest.mark.parametrize(
    "enable_fp16, version, fast, expected, warning",
    [
        (True, "10.0.1", True, "True", None),
        (True, "10.0.1", False, "False", _SLOW_FP16),
        (False, "10.0.1", True, "caller", None),
        # Not the GPU's lack: 11.x has no FP16 switch, whatever the GPU.
        (True, "11.4.0", True, "False", _NO_FP16_FLAG),
        (False, "11.4.0", True, "caller", None),
    ],
)
def test_trt_fp16(plain_model, sessions, trt, caplog, enable_fp16, version, fast, expected, warning):
    trt.version, trt.has_fast_fp16 = version, fast
    trt.backend(plain_model, enable_fp16=enable_fp16, provider_options={"trt_fp16_enable": "caller"})
    assert sessions.last.provider_options[0]["trt_fp16_enable"] == expected
    assert trt.platform_calls == (1 if enable_fp16 else 0)
    # FP16 asked for and not granted: one warning says why.
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert warnings == ([] if warning is None else [warning])


@pytest.mark.parametrize("size", [0, 1 << 30])
def test_trt_workspace(plain_model, sessions, trt, size):
    trt.backend(plain_model, trt_max_workspace_size=size)
    assert sessions.last.provider_options == [{"trt_max_workspace_size": size}]


def test_trt_caller_options_are_not_written_into(plain_model, sessions, trt, tmp_path):
    caller = {"trt_int8_enable": "False", "trt_dla_enable": "True"}
    trt.backend(plain_model, tmp_path, enable_fp16=True, provider_options=caller)
    assert caller == {"trt_int8_enable": "False", "trt_dla_enable": "True"}
    handed = sessions.last.provider_options[0]
    assert handed is not caller
    assert handed["trt_dla_enable"] == "True"
    assert handed["trt_int8_enable"] == "False"  # no table, no Q/DQ pair: the caller's value
    assert handed["trt_engine_cache_enable"] == "True"

    # A second backend built from the same mapping starts from the caller's keys only.
    trt.backend(plain_model, provider_options=caller)
    assert sessions.last.provider_options == [caller]


@pytest.mark.parametrize("engine_cache_enable", [True, False])
def test_trt_table_object_is_written_where_the_provider_looks(
        plain_model, sessions, trt, tmp_path, engine_cache_enable):
    trt.backend(plain_model, tmp_path, engine_cache_enable,
                calibration_table=CalibrationTableTensorrt(dict(_TABLE)))
    # Beside the model's own engines; without an engine cache, in the directory given.
    written = (tmp_path / _digest(plain_model) if engine_cache_enable else tmp_path) / _TABLE_NAME
    assert CalibrationTableTensorrt.from_file_flatbuffers(written).table == _TABLE
    options = sessions.last.provider_options[0]
    assert options["trt_int8_enable"] == "True"
    assert options["trt_int8_calibration_table_name"] == _TABLE_NAME
    # The provider reads the table from <engine cache path>/<table name>.
    assert Path(options["trt_engine_cache_path"]) / options["trt_int8_calibration_table_name"] == written
    assert ("trt_engine_cache_enable" in options) is engine_cache_enable


@pytest.mark.parametrize("table", [CalibrationTableTensorrt(dict(_TABLE)), "table.json"])
def test_trt_table_without_cache_dir_is_refused(plain_model, sessions, trt, table):
    with pytest.raises(ValueError, match="cache directory"):
        trt.backend(plain_model, calibration_table=table)
    assert sessions.sessions == []


def _write(fmt, path):
    table = CalibrationTableTensorrt(dict(_TABLE))
    getattr(table, f"to_file_{fmt}")(path)
    return path


@pytest.mark.parametrize(
    "fmt, file_name",
    [
        ("flatbuffers", "table.flatbuffers"),
        ("flatbuffers", "table.fbs"),
        ("json", "table.json"),
        ("flatbuffers", "table.bin"),
        ("json", "table"),
        ("flatbuffers", "misnamed.json"),  # the suffix's reader first, then the others
    ],
)
@pytest.mark.parametrize("as_str", [False, True], ids=["path", "str"])
def test_trt_table_file_is_read_and_written_anew(plain_model, sessions, trt, tmp_path, fmt, file_name, as_str):
    source = _write(fmt, tmp_path / file_name)
    cache = tmp_path / "cache"
    cache.mkdir()
    trt.backend(plain_model, cache, calibration_table=str(source) if as_str else source)
    table = CalibrationTableTensorrt.from_file_flatbuffers(_provider_dir(sessions.last) / _TABLE_NAME).table
    assert table == pytest.approx(_TABLE)
    assert sessions.last.provider_options[0]["trt_int8_calibration_table_name"] == _TABLE_NAME


@pytest.mark.parametrize(
    "write",
    [
        lambda path: CalibrationTableTensorrt(dict(_TABLE)).to_file_tensorrt(path),  # thresholds
        lambda path: path.write_text("TRT-100130-EntropyCalibration2\nx: 3c010a14\ny: 3cc1e4f8\n"),  # scales
        lambda path: path.write_text("x: 3f800000\ny: 40200000\n"),  # no header line
    ],
    ids=["this-library", "tensorrt-own", "headerless"],
)
@pytest.mark.parametrize("file_name", ["table.cache", "table.json"])
def test_trt_text_form_table_file_is_refused(plain_model, sessions, trt, tmp_path, write, file_name):
    # Thresholds or TensorRT's scales (threshold / 127): the file does not say which.
    source = tmp_path / file_name
    write(source)
    with pytest.raises(ValueError, match="TensorRT text form") as error:
        trt.backend(plain_model, tmp_path / "cache", calibration_table=source)
    assert "CalibrationTableTensorrt.from_file_tensorrt" in str(error.value) and file_name in str(error.value)
    assert error.value.__cause__ is not None
    assert list(tmp_path.rglob(_TABLE_NAME)) == [] and sessions.sessions == []
    # Loaded as thresholds and passed as a table, it is taken.
    trt.backend(plain_model, tmp_path / "cache", calibration_table=CalibrationTableTensorrt.from_file_tensorrt(source))
    assert sessions.last.provider_options[0]["trt_int8_calibration_table_name"] == _TABLE_NAME


@pytest.mark.parametrize(
    "value, refused",
    [("True", True), ("true", True), ("1", True), (True, True), (1, True),
     ("False", False), ("0", False), (False, False)],
)
def test_trt_native_table_option_beside_the_flatbuffers_table(plain_model, sessions, trt, tmp_path, value, refused):
    # The provider would read the FlatBuffers table as TensorRT's text form and throw.
    options = {"trt_int8_use_native_calibration_table": value}
    table = CalibrationTableTensorrt(dict(_TABLE))
    if refused:
        with pytest.raises(ValueError, match="trt_int8_use_native_calibration_table is true"):
            trt.backend(plain_model, tmp_path, calibration_table=table, provider_options=options)
        assert sessions.sessions == [] and list(tmp_path.rglob(_TABLE_NAME)) == []
    else:
        trt.backend(plain_model, tmp_path, calibration_table=table, provider_options=options)
        assert sessions.last.provider_options[0]["trt_int8_use_native_calibration_table"] == value
    # Without a table of the preset's, a native table is the caller's to name.
    trt.backend(plain_model, tmp_path, provider_options=options)
    assert sessions.last.provider_options[0]["trt_int8_use_native_calibration_table"] == value


@pytest.mark.parametrize(
    "file_name, content",
    [
        ("table.flatbuffers", b"\x10\x00\x00\x00garbage-garbage-garbage"),
        ("table.json", b"[1, 2, 3]"),
        ("table.json", b"{not json"),
        ("table.cache", b"\xff\xfe\x00 binary"),
        ("table.cache", b"TRT-8-EntropyCalibration2\n"),  # a header, no entry
        ("missing.json", None),
    ],
    ids=["flatbuffers", "json-array", "json-broken", "binary", "header-only", "missing"],
)
def test_trt_unreadable_table_file(plain_model, sessions, trt, tmp_path, file_name, content):
    source = tmp_path / file_name
    if content is not None:
        source.write_bytes(content)
    cache = tmp_path / "cache"
    cache.mkdir()
    with pytest.raises(ValueError, match=file_name) as error:
        trt.backend(plain_model, cache, calibration_table=source)
    assert error.value.__cause__ is not None
    assert not (cache / _TABLE_NAME).exists()
    assert sessions.sessions == []


@pytest.mark.parametrize("fmt, file_name", [("flatbuffers", "empty.flatbuffers"), ("json", "empty.json")])
def test_trt_empty_table_file_is_a_table(plain_model, sessions, trt, tmp_path, fmt, file_name):
    source = tmp_path / file_name
    getattr(CalibrationTableTensorrt({}), f"to_file_{fmt}")(source)
    trt.backend(plain_model, tmp_path, calibration_table=source)
    assert CalibrationTableTensorrt.from_file_flatbuffers(_provider_dir(sessions.last) / _TABLE_NAME).table == {}


@pytest.mark.parametrize(
    "threshold", ["0.5", (-3.0, 2.0), float("nan"), float("inf"), 1e39, -1.0, None],
)
def test_trt_table_with_unusable_threshold_is_refused(plain_model, sessions, trt, tmp_path, threshold):
    # The provider parses each threshold as a float: nothing else may reach it.
    with pytest.raises(ValueError, match="'x'"):
        trt.backend(plain_model, tmp_path, calibration_table=CalibrationTableTensorrt({"x": threshold}))
    source = tmp_path / "table.json"
    source.write_text('{"x": 1e39}')
    with pytest.raises(ValueError, match="float32 range"):
        trt.backend(plain_model, tmp_path, calibration_table=source)
    assert not (tmp_path / _TABLE_NAME).exists()
    assert sessions.sessions == []


def test_trt_keyword_collision(plain_model, sessions, trt):
    with pytest.raises(TypeError):
        trt.backend(plain_model, session_options=ort.SessionOptions())
    with pytest.raises(TypeError):
        trt.backend(plain_model, None, True, False, None, None, None, None)
    assert sessions.sessions == []


def test_trt_forwards_other_keywords(plain_model, sessions, trt):
    trt.backend(plain_model, disable_fallback=False, enable_fallback=0)
    assert sessions.last.kwargs == {"enable_fallback": 0}
    assert not sessions.last.fallback_disabled


# -- morvane.utils.tensorrt ----------------------------------------------------


@pytest.fixture
def fresh_trt_utils(monkeypatch):
    """Imports morvane.utils.tensorrt anew; restores the previous state afterwards."""
    saved = sys.modules.pop("morvane.utils.tensorrt", None)
    saved_attr = morvane.utils.__dict__.get("tensorrt")
    yield lambda: importlib.import_module("morvane.utils.tensorrt")
    sys.modules.pop("morvane.utils.tensorrt", None)
    morvane.utils.__dict__.pop("tensorrt", None)
    if saved is not None:
        sys.modules["morvane.utils.tensorrt"] = saved
    if saved_attr is not None:
        morvane.utils.tensorrt = saved_attr


def test_tensorrt_utils_need_tensorrt(fresh_trt_utils, monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorrt", None)  # import tensorrt fails
    with pytest.raises(ImportError):
        fresh_trt_utils()


def test_platform_info(fresh_trt_utils, monkeypatch):
    builders = []

    class Builder:
        platform_has_fast_fp16 = 1

        def __init__(self, logger):
            builders.append(logger)

    class Logger:
        WARNING = 2

        def __init__(self, severity):
            self.severity = severity

    fake_trt = types.ModuleType("tensorrt")
    fake_trt.__version__ = "10.3.0"
    fake_trt.Builder, fake_trt.Logger = Builder, Logger
    monkeypatch.setitem(sys.modules, "tensorrt", fake_trt)

    module = fresh_trt_utils()
    info = module.get_platform_info()
    assert (info.version, info.has_fast_fp16) == ("10.3.0", True)
    assert json.loads(json.dumps(info.version)) == "10.3.0"
    assert module.get_platform_info() is info
    assert len(builders) == 1


# The TensorRT provider needs TensorRT's libraries, not its Python module: the
# platform facts come from libnvinfer and the CUDA runtime (stubs here).
_PLATFORM_WITHOUT_MODULE = """
import json, logging, os, sys
sys.modules["tensorrt"] = None  # no TensorRT Python module
import onnxruntime as ort
from onnx import TensorProto, helper

warnings = []
class Handler(logging.Handler):
    def emit(self, record):
        if record.levelno == logging.WARNING:
            warnings.append(record.getMessage())
logging.getLogger("morvane").addHandler(Handler())

class Session:
    def __init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, **kwargs):
        self.providers, self.options = providers, provider_options[0]
        sessions.append(self)
    def get_providers(self): return self.providers
    def disable_fallback(self): pass
    def get_inputs(self): return []
    def get_outputs(self): return []
sessions = []
ort.InferenceSession = Session

from morvane.backend.ort_tensorrt import OrtTensorrtBackend
from morvane.utils.tensorrt import get_platform_info

graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
model = helper.make_model(graph)
found = {}
for cc in ["3.7", "5.2", "5.3", "6.0", "6.1", "6.2", "7.0", "7.5", "8.9", "12.0"]:
    os.environ["STUB_CC"] = cc
    get_platform_info.cache_clear()
    del warnings[:]
    OrtTensorrtBackend(model, enable_fp16=True)
    info = get_platform_info()
    found[cc] = [info.version, info.has_fast_fp16, sessions[-1].options["trt_fp16_enable"], list(warnings)]
print(json.dumps(found))
"""


@pytest.mark.parametrize(
    "number, version",
    [(101300, "10.13.0"), (100001, "10.0.1"), (8601, "8.6.1"), (110100, "11.1.0")],
)
def test_platform_without_the_tensorrt_module(tmp_path, number, version):
    from support import native_stubs

    libs = tmp_path / "lib"
    native_stubs.nvinfer(libs, f"libnvinfer.so.{version.split('.')[0]}", number)
    native_stubs.cudart(libs, "libcudart.so.13")
    found = native_stubs.run_python(_PLATFORM_WITHOUT_MODULE, libs, tmp_path / "calls.log")
    slow = {"3.7", "5.2", "6.1"}
    for cc, (reported, fast, option, warnings) in found.items():
        # TensorRT 11 has no FP16 builder flag at all, as with its module.
        expected = cc not in slow and not version.startswith("11.")
        assert (reported, fast, option, len(warnings)) == (version, expected, str(expected), 0 if expected else 1), cc
        if version.startswith("11."):
            assert f"TensorRT {version} has no FP16 flag" in warnings[0], cc
        elif not expected:
            assert "has no fast FP16" in warnings[0], cc

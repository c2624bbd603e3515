"""OrtOpenvinoBackend on ONNX Runtime's real OpenVINO execution provider.

These run where onnxruntime-openvino replaces onnxruntime (``make test`` builds
``.venv-ovep`` for them, with MORVANE_REQUIRE_OVEP=1 so that a missing
provider fails them); anywhere else they are skipped.
"""

import fcntl
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.model_zoo import mlp_model

_PROVIDER = "OpenVINOExecutionProvider"

if _PROVIDER not in ort.get_available_providers():
    if os.environ.get("MORVANE_REQUIRE_OVEP") == "1":
        raise RuntimeError(
            f"MORVANE_REQUIRE_OVEP=1 but this onnxruntime has no {_PROVIDER} "
            f"({ort.get_available_providers()})"
        )
    pytest.skip(
        f"needs onnxruntime-openvino's {_PROVIDER} (this onnxruntime has "
        f"{ort.get_available_providers()}); make test runs these in .venv-ovep",
        allow_module_level=True,
    )

from morvane.backend.ort_cpu import OrtCpuBackend  # noqa: E402
from morvane.backend.ort_openvino import OrtOpenvinoBackend  # noqa: E402
from morvane.utils import initializer  # noqa: E402
from morvane.utils.cache_root import cache_root  # noqa: E402

# The tests' models are written in an IR version every onnxruntime-openvino
# release reads (1.24 reads up to 13).
_IR_VERSION = 9
_SX, _SW, _SY = 0.02, 0.01, 0.05


def _plain_model():
    model = mlp_model()
    model.ir_version = _IR_VERSION
    return model


def _qdq_model(batch=4, k=32, n=16):
    """Quantized activations and int8 weights into a MatMul, its output quantized too."""
    weights = np.random.default_rng(0).integers(-127, 128, (k, n), dtype=np.int8)
    initializers = [
        numpy_helper.from_array(np.array(_SX, np.float32), "sx"),
        numpy_helper.from_array(np.array(128, np.uint8), "zx"),
        numpy_helper.from_array(weights, "wq"),
        numpy_helper.from_array(np.array(_SW, np.float32), "sw"),
        numpy_helper.from_array(np.array(0, np.int8), "zw"),
        numpy_helper.from_array(np.array(_SY, np.float32), "sy"),
        numpy_helper.from_array(np.array(128, np.uint8), "zy"),
    ]
    nodes = [
        helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
        helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["xd"]),
        helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], ["wd"]),
        helper.make_node("MatMul", ["xd", "wd"], ["m"]),
        helper.make_node("QuantizeLinear", ["m", "sy", "zy"], ["yq"]),
        helper.make_node("DequantizeLinear", ["yq", "sy", "zy"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "qdq",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, n])],
        initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = _IR_VERSION
    return model


@pytest.fixture(scope="module")
def qdq_model():
    return _qdq_model()


@pytest.fixture
def provider_log(capfd):
    """Shows ONNX Runtime's warnings too; ``provider_log()``: its warnings and errors since the last call."""
    ort.set_default_logger_severity(2)
    capfd.readouterr()
    yield lambda: _log_lines(capfd)
    initializer.init()


def _log_lines(capfd):
    out, err = capfd.readouterr()
    return [line for line in (out + err).splitlines() if "[W:" in line or "[E:" in line or "EP Error" in line]


def _blobs(directory: Path):
    return sorted(p.name for p in directory.iterdir() if p.suffix == ".blob")


def _assert_on_provider(backend):
    assert backend._session.get_providers()[0] == _PROVIDER


@pytest.mark.parametrize(
    "args, kwargs, threads",
    [
        ((), {}, (0, 0)),
        ((None, 1, 2, 3), {}, (1, 2)),
        # The provider warns about 0 threads: the preset leaves 0 to its choice.
        ((), {"openvino_num_threads": 0, "model_cache_dir": Path("/nonexistent/morvane")}, (0, 0)),
    ],
    ids=["plain", "threads", "zero-threads-missing-dir"],
)
def test_plain_model_runs_on_the_provider(provider_log, args, kwargs, threads):
    model = _plain_model()
    backend = OrtOpenvinoBackend(model, *args, **kwargs)
    # Every option the preset sets is taken without a word from the provider.
    assert provider_log() == []
    _assert_on_provider(backend)
    options, defaults = backend._session.get_session_options(), ort.SessionOptions()
    assert options.graph_optimization_level == ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    assert (options.inter_op_num_threads, options.intra_op_num_threads) == threads
    for field in ("execution_mode", "enable_cpu_mem_arena", "enable_mem_pattern", "log_severity_level"):
        assert getattr(options, field) == getattr(defaults, field), field

    reference = OrtCpuBackend(model)
    rng = np.random.default_rng(1)
    for batch in (1, 3):  # the batch axis is dynamic
        inputs = [rng.standard_normal((batch, 16)).astype(np.float32), rng.standard_normal((1, 8)).astype(np.float32)]
        for got, want in zip(backend(inputs), reference(inputs)):
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_plain_model_leaves_the_cache_dir_alone(tmp_path):
    _assert_on_provider(OrtOpenvinoBackend(_plain_model(), model_cache_dir=tmp_path))
    assert list(tmp_path.iterdir()) == []


def test_qdq_model_compiles_into_the_cache_dir(qdq_model, tmp_path, monkeypatch, provider_log):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path)
    x = np.random.default_rng(2).standard_normal((4, 32)).astype(np.float32) * 2
    want = OrtCpuBackend(qdq_model)(x)[0]
    provider_log()

    backend = OrtOpenvinoBackend(qdq_model, model_cache_dir=Path("link"))
    assert provider_log() == []
    _assert_on_provider(backend)
    got = backend(x)[0]
    # Both run the quantized graph: at most one output quantization step apart.
    np.testing.assert_allclose(got, want, rtol=0, atol=_SY * 1.001)
    assert np.abs(want).max() > 20 * _SY  # the model does not round everything to zero

    # The provider keeps its compiled model in the resolved directory, read-only.
    blobs = _blobs(tmp_path / "real")
    assert len(blobs) == 1
    assert (tmp_path / "real" / blobs[0]).stat().st_mode & 0o222 == 0

    # This provider drops the blob and compiles anew for every session: the
    # directory keeps one blob per compiled model, not one per session.
    again = OrtOpenvinoBackend(qdq_model, model_cache_dir=tmp_path / "real")
    _assert_on_provider(again)
    np.testing.assert_array_equal(again(x)[0], got)
    assert _blobs(tmp_path / "real") == blobs


@pytest.mark.parametrize("damage", [b"", b"garbage", "truncate"])
def test_damaged_blob_is_compiled_anew(qdq_model, tmp_path, damage):
    x = np.linspace(-3, 3, 4 * 32, dtype=np.float32).reshape(4, 32)
    want = OrtOpenvinoBackend(qdq_model, model_cache_dir=tmp_path)(x)[0]
    (blob,) = (tmp_path / name for name in _blobs(tmp_path))
    blob.chmod(0o644)
    damaged = blob.read_bytes()[: blob.stat().st_size // 2] if damage == "truncate" else damage
    blob.write_bytes(damaged)

    backend = OrtOpenvinoBackend(qdq_model, model_cache_dir=tmp_path)
    _assert_on_provider(backend)
    np.testing.assert_array_equal(backend(x)[0], want)
    # Written anew (its bytes vary from one compilation to the next).
    assert _blobs(tmp_path) == [blob.name]
    assert blob.stat().st_size > len(damaged) and blob.stat().st_mode & 0o222 == 0


_BUILD_IN_CHILD = """
import sys
from pathlib import Path
import numpy as np
from morvane.backend.ort_openvino import OrtOpenvinoBackend
x = np.linspace(-3, 3, 8 * 256, dtype=np.float32).reshape(8, 256)
for _ in range(2):
    backend = OrtOpenvinoBackend(sys.argv[1], model_cache_dir=Path(sys.argv[2]))
    assert backend._session.get_providers()[0] == "OpenVINOExecutionProvider"
    sys.stdout.buffer.write(backend(x)[0].tobytes())
"""


def test_processes_share_a_cache_dir(tmp_path):
    model_path, cache = tmp_path / "model.onnx", tmp_path / "cache"
    onnx.save(_qdq_model(batch=8, k=256, n=256), model_path)
    cache.mkdir()
    children = [
        subprocess.Popen(
            [sys.executable, "-c", _BUILD_IN_CHILD, str(model_path), str(cache)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        for _ in range(4)
    ]
    results = [child.communicate(timeout=120) for child in children]
    for child, (_, err) in zip(children, results):
        assert child.returncode == 0, err.decode(errors="replace")[-2000:]
    assert len({out for out, _ in results}) == 1
    assert len(_blobs(cache)) == 1


def test_creation_waits_for_the_cache_dir_lock(qdq_model, tmp_path):
    with open(tmp_path / ".openvino-provider.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        built = []
        worker = threading.Thread(
            target=lambda: built.append(OrtOpenvinoBackend(qdq_model, model_cache_dir=tmp_path))
        )
        worker.start()
        worker.join(0.5)
        assert worker.is_alive() and _blobs(tmp_path) == []
    worker.join(30)
    assert len(built) == 1 and len(_blobs(tmp_path)) == 1


@pytest.fixture
def refused_option(monkeypatch):
    """Sessions get one option more, a value the provider refuses."""
    real = ort.InferenceSession

    def session(*args, provider_options=None, **kwargs):
        provider_options = [dict(options, num_of_threads="-1") for options in provider_options]
        return real(*args, provider_options=provider_options, **kwargs)

    monkeypatch.setattr(ort, "InferenceSession", session)


@pytest.mark.usefixtures("refused_option")
@pytest.mark.parametrize(
    "disable_fallback, message",
    [(True, f"Provider {_PROVIDER} is not supported"), (False, f"{_PROVIDER} refused the provider options")],
)
def test_refused_option_is_never_a_cpu_backend(disable_fallback, message):
    with pytest.raises(RuntimeError, match=message):
        OrtOpenvinoBackend(_plain_model(), disable_fallback=disable_fallback)


# -- through the factory -------------------------------------------------------


@pytest.fixture
def factory():
    """``BackendFactory().create``, with the optimizer chain of the backend type."""
    from morvane.backend.engine_catalog import BackendFactory
    from morvane.type import BackendType

    def create(model, backend_type, input_example=None):
        return BackendFactory().create(
            model=model, backend_type=BackendType[backend_type], model_type=None, input_example=input_example
        )

    return create


@pytest.mark.parametrize("backend_type", ["ORT_OPENVINO", "AUTO_CPU"])
def test_factory_builds_on_the_provider(factory, backend_type, caplog):
    caplog.set_level("INFO", logger="morvane.backend.engine_assembly")
    model = _plain_model()
    inputs = [np.ones((2, 16), np.float32), np.full((1, 8), 0.5, np.float32)]
    backend = factory(model, backend_type, inputs)  # the batch axis is dynamic: the chain needs an example
    # AUTO_CPU takes the OpenVINO provider first, and it did not fail here.
    assert type(backend) is OrtOpenvinoBackend
    assert not [r for r in caplog.records if "trying the next builder" in r.getMessage()]
    _assert_on_provider(backend)
    for got, want in zip(backend(inputs), OrtCpuBackend(model)(inputs)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("backend_type", ["ORT_OPENVINO", "AUTO_CPU"])
def test_factory_qdq_model_compiles_into_its_cache_dir(factory, qdq_model, backend_type):
    x = np.linspace(-3, 3, 4 * 32, dtype=np.float32).reshape(4, 32)
    backend = factory(qdq_model, backend_type)
    _assert_on_provider(backend)
    np.testing.assert_allclose(backend(x)[0], OrtCpuBackend(qdq_model)(x)[0], rtol=0, atol=_SY * 1.001)
    # The blob sits beside the optimized model in the builder's cache directory.
    (cache_dir,) = cache_root().iterdir()
    assert cache_dir.name.startswith("ORT_OPENVINO-")
    assert (cache_dir / "model.onnx").is_file() and len(_blobs(cache_dir)) == 1


# -- failed creates leave no blob behind ----------------------------------------


@pytest.mark.parametrize("earlier_session", [False, True], ids=["fresh dir", "dir with a working blob"])
def test_failed_session_takes_its_blobs_with_it(qdq_model, tmp_path, monkeypatch, earlier_session):
    if earlier_session:
        OrtOpenvinoBackend(qdq_model, model_cache_dir=tmp_path)
    kept = _blobs(tmp_path)
    other = _qdq_model(batch=2)  # compiles into a blob of its own
    with monkeypatch.context() as patch:
        real = ort.InferenceSession

        def session(*args, **kwargs):
            real(*args, **kwargs)
            raise RuntimeError("the session failed after compiling")

        patch.setattr(ort, "InferenceSession", session)
        for failing in (qdq_model, other):
            with pytest.raises(RuntimeError, match="failed after compiling"):
                OrtOpenvinoBackend(failing, model_cache_dir=tmp_path)
    # A working session's blob stays; the failed sessions' new blobs are gone.
    assert _blobs(tmp_path) == kept
    assert len(kept) == (1 if earlier_session else 0)


def _qdq_model_for_batches_of_3():
    """The QDQ model with a dynamic batch and its output reshaped through [3, -1]:
    the provider compiles it, and a run fails unless the batch divides by 3."""
    model = _qdq_model(batch="N")
    model.graph.node.append(helper.make_node("Reshape", ["y", "by3"], ["z"]))
    model.graph.initializer.append(numpy_helper.from_array(np.array([3, -1], np.int64), "by3"))
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    return model


@pytest.mark.parametrize("backend_type", ["ORT_OPENVINO", "AUTO_CPU"])
def test_factory_create_that_fails_its_trial_run_leaves_no_blob(factory, monkeypatch, backend_type):
    from support import engine_doubles
    import morvane.backend.engine_assembly as assembly

    monkeypatch.setattr(assembly, "OptimizerFactory", engine_doubles.RecordingOptimizerFactory())
    model = _qdq_model_for_batches_of_3()
    with pytest.raises(Exception, match="reshape|Reshape|Cannot create backend"):
        factory(model, backend_type, {"x": np.ones((2, 32), np.float32)})
    # The session compiled, then failed to run the example: nothing of it stays, not even its directory.
    root = cache_root()
    assert not root.exists() or not [d for d in root.iterdir() if d.name.startswith("ORT_OPENVINO-")]

    x = np.ones((3, 32), np.float32)
    backend = factory(model, "ORT_OPENVINO", {"x": x})
    _assert_on_provider(backend)
    assert backend(x)[0].shape == (3, 16)
    (cache_dir,) = (d for d in cache_root().iterdir()
                    if d.name.startswith("ORT_OPENVINO-") and (d / "model.onnx").is_file())
    assert len(_blobs(cache_dir)) == 1


def test_readme_first_snippet_runs_on_the_provider(capsys):
    # make test installs huggingface_hub in .venv-ovep: the snippet must run there as written.
    if os.environ.get("MORVANE_REQUIRE_OVEP") == "1":
        import huggingface_hub as hub
    else:
        hub = pytest.importorskip("huggingface_hub")
    try:
        hub.hf_hub_download("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx")
    except Exception as error:  # offline, or the hub refuses
        pytest.skip(f"model hub unreachable: {type(error).__name__}: {error}")
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    code = readme.split("## Usage", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    assert "BackendType.AUTO_CPU" in code
    namespace = {}
    exec(compile(code, "README.md", "exec"), namespace)
    assert capsys.readouterr().out.strip().startswith("(1, 4, 384)")
    # AUTO_CPU took the provider here, as the README says it tries it first.
    _assert_on_provider(namespace["backend"])

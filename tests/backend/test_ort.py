"""OrtBackend: session creation, provider check, model description, run and I/O binding."""


import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
from onnx import TensorProto, helper

import morvane.backend.ort as ort_module
from support.fakes.fake_session import install_fake_session
from support.odd_paths import ODD_PATHS, odd_path
from support.threads import run_in_threads
from morvane.backend.ort import OrtBackend
from morvane.utils.common import TensorInfo

CPU = "CPUExecutionProvider"


def _model(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    return model


def _float(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


@pytest.fixture(scope="module")
def two_io_model():
    """a, b -> sum = a + b, prod = a * b."""
    return _model(
        [helper.make_node("Add", ["a", "b"], ["sum"]), helper.make_node("Mul", ["a", "b"], ["prod"])],
        [_float("a", [2, 3]), _float("b", [2, 3])],
        [_float("sum", [2, 3]), _float("prod", [2, 3])],
    )


@pytest.fixture
def backend(two_io_model):
    return OrtBackend(two_io_model, CPU)


@pytest.fixture
def data():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.full((2, 3), 3.0, dtype=np.float32)
    return a, b


@pytest.fixture
def fake_session(monkeypatch):
    return install_fake_session(monkeypatch)


def _assert_binding_cleared(backend):
    assert backend._session_views is None
    assert backend._bound_inputs is None
    assert backend._bound_outputs is None


# -- construction --------------------------------------------------------------


def test_session_gets_model_provider_options_and_remaining_keywords(two_io_model, fake_session):
    options = {"some_option": "1"}
    session_options = ort.SessionOptions()
    backend = OrtBackend(two_io_model, "SomeExecutionProvider", options, session_options,
                         enable_fallback=0)
    session = fake_session.last
    assert session.path_or_bytes == two_io_model.SerializeToString()
    assert session.providers == ["SomeExecutionProvider"]
    assert session.provider_options[0] is options
    assert session.sess_options is session_options
    assert session.kwargs == {"enable_fallback": 0}
    assert session.fallback_disabled
    _assert_binding_cleared(backend)


def test_defaults_reach_the_session(two_io_model, fake_session):
    OrtBackend(model=two_io_model, provider_name=CPU)
    session = fake_session.last
    assert session.provider_options == [{}]
    assert isinstance(session.sess_options, ort.SessionOptions)
    assert session.kwargs == {}


def test_provider_placed_second_is_refused_unless_fallback_allowed(two_io_model, monkeypatch):
    recorder = install_fake_session(monkeypatch, reported_providers=[CPU, "XExecutionProvider"])
    with pytest.raises(RuntimeError, match="^Provider XExecutionProvider is not supported$"):
        OrtBackend(two_io_model, "XExecutionProvider")

    OrtBackend(two_io_model, "XExecutionProvider", disable_fallback=False)
    session = recorder.last
    assert not session.fallback_disabled
    assert "disable_fallback" not in session.kwargs


@pytest.mark.filterwarnings("ignore:Specified provider")
def test_unavailable_provider_on_real_onnxruntime(two_io_model, data):
    # ONNX Runtime warns and puts the CPU provider first instead of failing.
    assert "CUDAExecutionProvider" not in ort.get_available_providers()
    with pytest.raises(RuntimeError, match="^Provider CUDAExecutionProvider is not supported$"):
        OrtBackend(two_io_model, "CUDAExecutionProvider")

    backend = OrtBackend(two_io_model, "CUDAExecutionProvider", disable_fallback=False)
    a, b = data
    np.testing.assert_array_equal(backend([a, b])[0], a + b)


def test_provider_name_of_wrong_type_is_refused_first(two_io_model, fake_session, monkeypatch):
    monkeypatch.setattr(ort_module, "serialize_model", pytest.fail)
    with pytest.raises(TypeError):
        OrtBackend(two_io_model, ["CPUExecutionProvider"])
    assert fake_session.sessions == []


@pytest.mark.parametrize("disable_fallback", [True, False])
def test_openvino_provider_needs_openvino(two_io_model, fake_session, monkeypatch, disable_fallback):
    monkeypatch.setattr(ort_module, "is_openvino_available", lambda: False)
    monkeypatch.setattr(ort_module, "serialize_model", pytest.fail)
    with pytest.raises(RuntimeError, match="^OpenVINO backend is not available$"):
        OrtBackend(two_io_model, "OpenVINOExecutionProvider", disable_fallback=disable_fallback)
    assert fake_session.sessions == []


@pytest.mark.parametrize("keyword", ["path_or_bytes", "sess_options", "providers"])
def test_keyword_colliding_with_session_arguments(two_io_model, fake_session, keyword):
    with pytest.raises(TypeError):
        OrtBackend(two_io_model, CPU, **{keyword: None})
    assert fake_session.sessions == []


@pytest.mark.parametrize("form", ["path", "str", "bytes", "symlink"])
def test_model_forms(two_io_model, tmp_path, data, form):
    path = tmp_path / "m.onnx"
    onnx.save(two_io_model, str(path))
    (tmp_path / "link.onnx").symlink_to(path)
    model = {"path": path, "str": str(path), "bytes": two_io_model.SerializeToString(),
             "symlink": str(tmp_path / "link.onnx")}[form]
    a, b = data
    np.testing.assert_array_equal(OrtBackend(model, CPU)([a, b])[1], a * b)


def _presets():
    from morvane.backend.ort_cpu import OrtCpuBackend
    from morvane.backend.ort_cuda import OrtCudaBackend
    from morvane.backend.ort_openvino import OrtOpenvinoBackend
    from morvane.backend.ort_tensorrt import OrtTensorrtBackend

    return {
        "generic": lambda model, directory: OrtBackend(model, CPU),
        "cpu": lambda model, directory: OrtCpuBackend(model),
        "cuda": lambda model, directory: OrtCudaBackend(model),
        "tensorrt_provider": lambda model, directory: OrtTensorrtBackend(model, model_cache_dir=directory / "cache"),
        "openvino_provider": lambda model, directory: OrtOpenvinoBackend(model, model_cache_dir=directory),
    }


@pytest.mark.parametrize("preset", ["generic", "cpu", "cuda", "tensorrt_provider", "openvino_provider"])
@pytest.mark.parametrize("kind, error, text", ODD_PATHS)
def test_what_is_no_model_file_is_refused_before_the_session(tmp_path, preset, kind, error, text):
    with odd_path(kind, tmp_path) as path:
        with pytest.raises(error) as caught:
            _presets()[preset](path, tmp_path)
    assert text in str(caught.value) and path in str(caught.value)


# -- model description ---------------------------------------------------------


def test_description_is_asked_of_the_session_each_time():
    model = _model([helper.make_node("Relu", ["x"], ["y"])], [_float("x", ["batch", 4])],
                   [_float("y", ["batch", 4])])
    backend = OrtBackend(model, CPU)
    first, second = backend.get_inputs(), backend.get_inputs()
    assert first == second == [TensorInfo(name="x", shape=["batch", 4])]
    assert first is not second
    assert backend.get_outputs() == [TensorInfo(name="y", shape=["batch", 4])]


# -- plain path ----------------------------------------------------------------


@pytest.mark.parametrize("form", ["list", "dict", "dict-reordered"])
def test_plain_path_returns_what_the_session_returns(backend, data, form):
    a, b = data
    inputs = {"list": [a, b], "dict": {"a": a, "b": b}, "dict-reordered": {"b": b, "a": a}}[form]
    result = backend(inputs)
    assert isinstance(result, list)
    np.testing.assert_array_equal(result[0], a + b)
    np.testing.assert_array_equal(result[1], a * b)


def test_plain_path_passes_keywords_and_drops_a_binding(two_io_model, fake_session, data):
    backend = OrtBackend(two_io_model, CPU)
    a, b = data
    backend.set_io_bindings([a, b], None)
    run_options = ort.RunOptions()
    backend.run([a, b], run_options=run_options)
    session = fake_session.last
    assert session.runs[-1]["output_names"] is None
    assert list(session.runs[-1]["input_feed"]) == ["a", "b"]
    assert session.runs[-1]["run_options"] is run_options
    assert session.binding_runs == []
    _assert_binding_cleared(backend)


# -- binding path on the real CPU session --------------------------------------


def test_supplied_outputs_are_filled_in_place(backend, data):
    a, b = data
    out_sum, out_prod = np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)
    result = backend([a, b], outputs=[out_sum, out_prod])
    assert result[0] is out_sum and result[1] is out_prod
    np.testing.assert_array_equal(out_sum, a + b)
    np.testing.assert_array_equal(out_prod, a * b)
    _assert_binding_cleared(backend)


@pytest.mark.parametrize("supplied", [["sum"], ["prod"]])
def test_outputs_supplied_for_some_model_outputs(backend, data, supplied):
    # Each bound output is paired with its own value, whatever its model position.
    a, b = data
    expected = {"sum": a + b, "prod": a * b}
    buffers = {name: np.zeros((2, 3), np.float32) for name in supplied}
    result = backend([a, b], outputs=buffers)
    assert len(result) == len(supplied)
    for value, name in zip(result, supplied):
        assert value is buffers[name]
        np.testing.assert_array_equal(value, expected[name])


def test_binding_path_ignores_run_keywords(two_io_model, fake_session, data):
    backend = OrtBackend(two_io_model, CPU)
    a, b = data
    backend([a, b], outputs=[np.zeros((2, 3), np.float32)] * 2, run_options=ort.RunOptions())
    session = fake_session.last
    assert session.runs == []
    assert session.binding_runs[-1]["run_options"] is None
    assert session.binding_runs[-1]["kwargs"] == {}


@pytest.mark.parametrize(
    "make_inputs, kind",
    [
        (lambda a, b: [torch.from_numpy(a), torch.from_numpy(b)], torch.Tensor),
        (lambda a, b: [ort.OrtValue.ortvalue_from_numpy(a), ort.OrtValue.ortvalue_from_numpy(b)],
         ort.OrtValue),
        (lambda a, b: [a, torch.from_numpy(b)], np.ndarray),
    ],
    ids=["torch", "ortvalue", "numpy-then-torch"],
)
def test_unsupplied_outputs_come_back_as_the_first_input_kind(backend, data, make_inputs, kind):
    a, b = data
    result = backend(make_inputs(a, b))
    assert [type(v) for v in result] == [kind, kind]
    as_numpy = [v.numpy() for v in result] if kind is not np.ndarray else result
    np.testing.assert_array_equal(as_numpy[0], a + b)
    np.testing.assert_array_equal(as_numpy[1], a * b)
    _assert_binding_cleared(backend)


def test_non_contiguous_torch_input_is_read_densely(backend, data):
    a, b = data
    a_t = torch.from_numpy(np.ascontiguousarray(a.T)).T  # same values, transposed strides
    assert not a_t.is_contiguous()
    result = backend([a_t, torch.from_numpy(b)], outputs={"prod": torch.zeros(2, 3)})
    np.testing.assert_array_equal(result[0].numpy(), a * b)


def test_bind_once_run_many_sees_new_input_data(backend, data):
    a, b = data
    a = a.copy()
    backend.set_io_bindings([a, b], None)
    first = backend.run_with_io_binding()
    a += 1.0
    second = backend.run_with_io_binding()
    # The second run must not write into the arrays the first one returned.
    np.testing.assert_array_equal(first[0], a - 1.0 + b)
    np.testing.assert_array_equal(second[0], a + b)
    assert backend._session_views is not None


@pytest.mark.parametrize("when", ["fresh", "after-reset", "after-run"])
def test_run_with_io_binding_without_binding(backend, data, when):
    a, b = data
    if when == "after-reset":
        backend.set_io_bindings([a, b], None)
        backend.reset_io_binding()
    elif when == "after-run":
        backend([a, b], outputs=[np.zeros((2, 3), np.float32)] * 2)
    with pytest.raises(RuntimeError, match="^IO bindings is None$"):
        backend.run_with_io_binding()


def _read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "make_inputs, make_outputs, error",
    [
        (lambda a, b: ["not an array", b], lambda: None, NotImplementedError),
        (lambda a, b: [a, b], lambda: {"sum": None}, NotImplementedError),
        (lambda a, b: [a, b], lambda: {"sum": np.zeros((3, 2), np.float32).T}, ValueError),
        (lambda a, b: [a, b], lambda: {"sum": _read_only(np.zeros((2, 3), np.float32))}, ValueError),
    ],
    ids=["bad-input", "none-output", "strided-output", "read-only-output"],
)
def test_refused_binding_keeps_the_previous_one(backend, data, make_inputs, make_outputs, error):
    # An output written into a copy would never reach the caller: refused.
    a, b = data
    backend.set_io_bindings([a, b], None)
    previous = (backend._session_views, backend._bound_inputs, backend._bound_outputs)
    with pytest.raises(error):
        backend.set_io_bindings(make_inputs(a, b), make_outputs())
    assert (backend._session_views, backend._bound_inputs, backend._bound_outputs) == previous


def test_binding_a_model_without_inputs_fails_clearly():
    constant = helper.make_tensor("c", TensorProto.FLOAT, [2], [1.0, 2.0])
    model = _model([helper.make_node("Constant", [], ["y"], value=constant)], [], [_float("y", [2])])
    backend = OrtBackend(model, CPU)
    np.testing.assert_array_equal(backend({})[0], [1.0, 2.0])
    with pytest.raises(ValueError, match="at least one model input"):
        backend({}, outputs=[np.zeros(2, np.float32)])
    _assert_binding_cleared(backend)


# -- binding path for device buffers (fake CUDA, recording session) ------------


@pytest.mark.parametrize("index", [0, 1])
def test_cuda_torch_inputs_bind_on_their_device(two_io_model, fake_session, fake_cuda, data, index):
    backend = OrtBackend(two_io_model, CPU)
    a, b = data
    a_t, b_t = fake_cuda.tensor(torch.from_numpy(a), index), fake_cuda.tensor(torch.from_numpy(b), index)
    result = backend([a_t, b_t])

    binding = fake_session.last.bindings[-1]
    assert binding.inputs == [
        dict(name=n, device_type="cuda", device_id=index, shape=(2, 3),
             element_type=np.dtype(np.float32), buffer_ptr=t.data_ptr())
        for n, t in (("a", a_t), ("b", b_t))
    ]
    assert binding.outputs == [dict(name=n, device_type="cuda", device_id=index) for n in ("sum", "prod")]
    assert all(fake_cuda.is_device_value(v) for v in result)
    np.testing.assert_array_equal(result[0].cpu().numpy(), a + b)
    np.testing.assert_array_equal(result[1].cpu().numpy(), a * b)
    _assert_binding_cleared(backend)


def test_cuda_ort_values_in_and_out(two_io_model, fake_session, fake_cuda, data):
    backend = OrtBackend(two_io_model, CPU)
    a, b = data
    inputs = {"b": fake_cuda.ort_value(b), "a": fake_cuda.ort_value(a)}
    out_prod = fake_cuda.ort_value(np.zeros((2, 3), np.float32))
    result = backend(inputs, outputs={"prod": out_prod})

    binding = fake_session.last.bindings[-1]
    assert [i["name"] for i in binding.inputs] == ["a", "b"]
    assert binding.outputs == [dict(name="prod", device_type="cuda", device_id=0, shape=[2, 3],
                                    element_type=np.dtype(np.float32),
                                    buffer_ptr=out_prod.data_ptr())]
    assert result == [out_prod]
    np.testing.assert_array_equal(out_prod.numpy(), a * b)


# -- byte order ------------------------------------------------------------------


@pytest.mark.parametrize("path", ["plain", "outputs-supplied", "set_io_bindings", "torch-mixed"])
def test_foreign_byte_order_inputs_are_read_as_values(backend, data, path):
    a, b = data
    a_be, b_be = a.astype(">f4"), b.astype(">f4")
    if path == "plain":
        result = backend([a_be, b_be])
    elif path == "outputs-supplied":
        result = backend([a_be, b_be], outputs=[np.zeros((2, 3), np.float32)] * 2)
    elif path == "set_io_bindings":
        backend.set_io_bindings([a_be, b_be], None)
        result = backend.run_with_io_binding()
    else:
        result = backend([a_be, torch.from_numpy(b)])
    np.testing.assert_array_equal(result[0], a + b)
    if path != "outputs-supplied":  # the same buffer took both outputs there
        np.testing.assert_array_equal(result[1], a * b)


# -- the same buffers again --------------------------------------------------------


@pytest.fixture
def dynamic_backend():
    model = _model([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Neg", ["x"], ["z"])],
                   [_float("x", ["n", "m"])], [_float("y", ["n", "m"]), _float("z", ["n", "m"])])
    return OrtBackend(model, CPU)


def test_same_buffers_run_again_on_new_contents(backend, data):
    a, b = (v.copy() for v in data)
    out = [np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)]
    for step in range(3):
        a += step
        result = backend([a, b], outputs=out)
        assert result[0] is out[0] and result[1] is out[1]
        np.testing.assert_array_equal(out[0], a + b)
        np.testing.assert_array_equal(out[1], a * b)


@pytest.mark.parametrize(
    "change",
    [
        lambda x, outs: x.resize((3, 2), refcheck=False),  # same object, new shape and memory
        lambda x, outs: setattr(x, "shape", (1, 4)),  # same memory, new shape
        lambda x, outs: setattr(x, "dtype", np.int32),  # same memory, new element type
        lambda x, outs: outs[0].resize((3, 2), refcheck=False),
    ],
    ids=["input-resized", "input-reshaped", "input-retyped", "output-resized"],
)
def test_changed_layout_of_the_same_objects_is_bound_anew(dynamic_backend, change):
    x = np.array([[-1.0, 2.0], [3.0, -4.0]], np.float32)
    outs = [np.zeros((2, 2), np.float32), np.zeros((2, 2), np.float32)]
    dynamic_backend(x, outputs=outs)
    change(x, outs)
    if x.dtype != np.float32:
        with pytest.raises(Exception, match="data type"):
            dynamic_backend(x, outputs=outs)
        return
    x[...] = np.arange(x.size, dtype=np.float32).reshape(x.shape) - 2
    outs = [np.zeros(x.shape, np.float32) if o.shape != x.shape else o for o in outs]
    result = dynamic_backend(x, outputs=outs)
    np.testing.assert_array_equal(result[0], np.maximum(x, 0))
    np.testing.assert_array_equal(result[1], -x)


def test_output_made_read_only_is_refused_on_the_next_call(backend, data):
    a, b = data
    out = [np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)]
    backend([a, b], outputs=out)
    out[1].flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        backend([a, b], outputs=out)


def test_copied_inputs_are_copied_again_on_every_call(backend, data):
    # A strided array or tensor is bound from a copy: the next call must see
    # what the caller's object holds then, not the old copy.
    a, b = data
    a_strided = np.zeros((2, 6), np.float32)[:, ::2]
    b_t = torch.from_numpy(np.ascontiguousarray(b.T)).T
    out = [np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)]
    for step in range(3):
        a_strided[...] = a + step
        b_t.add_(1.0)
        backend([a_strided, b_t], outputs=out)
        np.testing.assert_array_equal(out[0], a + step + b_t.numpy())


def test_torch_tensor_transposed_in_place_is_read_in_its_new_order(two_io_model):
    model = _model([helper.make_node("Identity", ["x"], ["y"])], [_float("x", [2, 2])], [_float("y", [2, 2])])
    backend = OrtBackend(model, CPU)
    x = torch.tensor([[1.0, 2.0], [3.0, 4.0]])
    out = torch.zeros(2, 2)
    backend([x], outputs=[out])
    x.t_()  # same memory, same shape, other strides
    backend([x], outputs=[out])
    np.testing.assert_array_equal(out.numpy(), [[1.0, 3.0], [2.0, 4.0]])


def test_fewer_outputs_after_more_leave_the_earlier_buffers_alone(backend, data):
    a, b = data
    first = {"sum": np.zeros((2, 3), np.float32), "prod": np.zeros((2, 3), np.float32)}
    backend([a, b], outputs=first)
    first["prod"][...] = -7.0
    second = {"sum": np.zeros((2, 3), np.float32)}
    result = backend([a + 1, b], outputs=second)
    assert len(result) == 1 and result[0] is second["sum"]
    np.testing.assert_array_equal(second["sum"], a + 1 + b)
    np.testing.assert_array_equal(first["prod"], np.full((2, 3), -7.0, np.float32))


@pytest.mark.parametrize("kind", ["torch", "ortvalue", "numpy-then-torch"])
def test_allocated_outputs_of_repeated_calls_are_independent(backend, data, kind):
    # A numpy result or ORT value views the buffer ONNX Runtime allocated: a
    # later run on the kept binding must not write into it.
    a, b = data
    a_src = a.copy()
    a_in = {"torch": torch.from_numpy, "ortvalue": ort.OrtValue.ortvalue_from_numpy,
            "numpy-then-torch": lambda x: x}[kind](a_src)
    inputs = [a_in, torch.from_numpy(b.copy())]
    first = backend(inputs)
    a_src += 10.0
    second = backend(inputs)
    as_numpy = (lambda v: v) if kind == "numpy-then-torch" else (lambda v: v.numpy())
    np.testing.assert_array_equal(as_numpy(first[0]), a + b)
    np.testing.assert_array_equal(as_numpy(second[0]), a + 10.0 + b)


def test_data_dependent_output_shapes_on_the_same_buffers():
    # The kept binding lets ONNX Runtime allocate each run's outputs anew.
    model = _model([helper.make_node("NonZero", ["x"], ["y"])], [_float("x", [4])],
                   [helper.make_tensor_value_info("y", TensorProto.INT64, None)])
    backend = OrtBackend(model, CPU)
    x = torch.tensor([1.0, 0.0, 1.0, 0.0])
    assert backend([x])[0].tolist() == [[0, 2]]
    x[1] = 5.0
    assert backend([x])[0].tolist() == [[0, 1, 2]]


def test_the_same_objects_in_another_form_are_not_bound_again(two_io_model, fake_session, data):
    backend = OrtBackend(two_io_model, CPU)
    a, b = data
    out = [np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)]
    forms = [([a, b], out), ((a, b), tuple(out)), ({"b": b, "a": a}, {"prod": out[1], "sum": out[0]})]
    for inputs, outputs in forms:
        result = backend(inputs, outputs=outputs)
        assert result[0] is out[0] and result[1] is out[1]
        np.testing.assert_array_equal(out[1], a * b)
    session = fake_session.last
    assert [binding.bind_calls for binding in session.bindings] == [4]
    assert len(session.binding_runs) == 3

    backend([a, b.copy()], outputs=out)
    assert sum(binding.bind_calls for binding in session.bindings) > 4


def test_a_single_value_is_the_kept_list_of_one():
    model = _model([helper.make_node("Relu", ["x"], ["y"])], [_float("x", [2])], [_float("y", [2])])
    backend = OrtBackend(model, CPU)
    x, y = np.array([-1.0, 2.0], np.float32), np.zeros(2, np.float32)
    assert backend([x], outputs=[y])[0] is y
    x[0] = 3.0
    assert backend(x, outputs=y)[0] is y
    np.testing.assert_array_equal(y, [3.0, 2.0])


@pytest.mark.parametrize(
    "later_inputs, later_outputs",
    [
        (lambda a, b: [a, b], lambda s: [s]),
        (lambda a, b: [a, b], lambda s: (s,)),
        (lambda a, b: [a, b], lambda s: s),
        (lambda a, b: [a, b], lambda s: {"sum": s, "other": s}),
        (lambda a, b: {"a": a, "b": b, "c": a}, lambda s: {"sum": s}),
        (lambda a, b: [a], lambda s: {"sum": s}),
    ],
    ids=["list", "tuple", "single", "unknown-output", "unknown-input", "input-missing"],
)
def test_the_kept_binding_serves_no_call_a_new_one_would_refuse(backend, data, later_inputs, later_outputs):
    # Outputs supplied for some model outputs: a list, tuple or single value
    # must still name every output.
    a, b = data
    s = np.zeros((2, 3), np.float32)
    backend([a, b], outputs={"sum": s})
    with pytest.raises(ValueError):
        backend(later_inputs(a, b), outputs=later_outputs(s))


def test_a_failed_run_leaves_its_binding_in_place():
    model = _model([helper.make_node("NonZero", ["x"], ["y"])], [_float("x", [4])],
                   [helper.make_tensor_value_info("y", TensorProto.INT64, None)])
    backend = OrtBackend(model, CPU)
    x = np.array([1.0, 0.0, 1.0, 0.0], np.float32)
    y = np.zeros((1, 2), np.int64)
    backend([x], outputs=[y])
    x[1] = 5.0  # three non-zeros: the supplied output is too small
    for _ in range(2):  # the kept binding, then the one left in place
        with pytest.raises(Exception, match="shape"):
            backend([x], outputs=[y])
        assert backend._session_views is not None
        with pytest.raises(Exception, match="shape"):
            backend.run_with_io_binding()
    x[1] = 0.0
    assert backend([x], outputs=[y])[0] is y
    np.testing.assert_array_equal(y, [[0, 2]])
    _assert_binding_cleared(backend)


def test_bound_views_hold_the_bound_objects(backend, data):
    a, b = data
    b_t = torch.from_numpy(np.ascontiguousarray(b.T)).T
    out = torch.zeros(2, 3)
    backend.set_io_bindings({"b": b_t, "a": a}, {"prod": out})
    inputs, outputs = backend._bound_inputs, backend._bound_outputs
    assert list(inputs) == ["a", "b"] and inputs["a"].value is a
    assert inputs["b"].value is not b_t and inputs["b"].value.is_contiguous()
    assert torch.equal(inputs["b"].value, b_t)
    assert list(outputs) == ["prod"] and outputs["prod"].value is out
    np.testing.assert_array_equal(backend.run_with_io_binding()[0].numpy(), a * b)
    backend.set_io_bindings([a, b], None)
    assert backend._bound_outputs == {"sum": None, "prod": None}


# -- concurrent callers --------------------------------------------------------------


def test_concurrent_callers_each_get_their_own_results(two_io_model):
    backend = OrtBackend(two_io_model, CPU)
    threads, rounds = 8, 60
    failures = []

    def caller(index):
        rng = np.random.default_rng(index)
        a = rng.standard_normal((2, 3), dtype=np.float32)
        b = rng.standard_normal((2, 3), dtype=np.float32)
        kept = [np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)]
        a_t, b_t = torch.from_numpy(a.copy()), torch.from_numpy(b.copy())
        for step in range(rounds):
            a[...] += 1.0
            a_t.copy_(torch.from_numpy(a))
            want = (a + b, a * b)
            fresh = [np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32)]
            results = {
                "plain": backend([a, b]),
                "same buffers": backend([a, b], outputs=kept),
                "new buffers": backend({"b": b, "a": a}, outputs=fresh),
                "torch": [t.numpy() for t in backend([a_t, b_t])],
            }
            backend.set_io_bindings([a, b], None)
            results["set_io_bindings"] = backend.run_with_io_binding()
            for path, got in results.items():
                for value, expected in zip(got, want):
                    if not np.array_equal(value, expected):
                        failures.append((index, step, path))

    run_in_threads(caller, [(i,) for i in range(threads)])  # an error is raised naming its thread
    assert failures == []


@pytest.mark.parametrize("kind", ["numpy", "torch"])
@pytest.mark.parametrize("dtype", [np.float16, np.float64, np.int64, np.int8, np.uint8, np.bool_],
                         ids=lambda d: np.dtype(d).name)
def test_supplied_outputs_of_every_element_type_are_filled_in_place(kind, dtype):
    elem = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    model = _model([helper.make_node("Identity", ["x"], ["y"])],
                   [helper.make_tensor_value_info("x", elem, [2, 3])],
                   [helper.make_tensor_value_info("y", elem, [2, 3])])
    backend = OrtBackend(model, CPU)
    x = (np.arange(6).reshape(2, 3) % 2).astype(dtype)
    out = np.zeros((2, 3), dtype)
    if kind == "torch":
        x, out = torch.from_numpy(x), torch.from_numpy(out)
    for _ in range(2):  # a new binding, then the kept one
        result = backend([x], outputs=[out])
        assert result[0] is out
        np.testing.assert_array_equal(np.asarray(out), np.asarray(x))

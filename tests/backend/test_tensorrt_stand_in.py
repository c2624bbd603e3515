"""The TensorRT stand-in itself: the backend tests are only as good as its checks."""

import threading

import numpy as np
import pytest

from support.model_zoo import mlp_model, reshape_by_input_model
from support.tensorrt_stand_in import is_11, mlp_feed, onnxruntime_outputs, shape_values_hook, trt  # noqa: F401


def _build(trt, model, profile=None, shape_values=None):
    builder = trt.Builder(trt.Logger())
    network = builder.create_network(0)
    assert trt.OnnxParser(network, trt.Logger()).parse(model.SerializeToString())
    config = builder.create_builder_config()
    if profile:
        p = builder.create_optimization_profile()
        for name, (low, opt, high) in profile.items():
            p.set_shape(input=name, min=low, opt=opt, max=high)
        config.add_optimization_profile(p)
    if shape_values:
        shape_values_hook(trt, shape_values)(builder, config)
    serialized = builder.build_serialized_network(network, config)
    if serialized is None:
        return None
    assert not isinstance(serialized, bytes)  # a buffer, as TensorRT's IHostMemory
    return trt.Runtime(trt.Logger()).deserialize_cuda_engine(serialized)


@pytest.fixture
def dynamic_engine(trt):
    return _build(trt, mlp_model(), {"x": ((1, 16), (4, 16), (8, 16))})


def test_release_surface(trt):
    removed_by_10 = [
        (trt.Builder, "build_engine"), (trt.ICudaEngine, "num_bindings"), (trt.ICudaEngine, "get_binding_index"),
        (trt.ICudaEngine, "get_binding_shape"), (trt.ICudaEngine, "get_profile_shape"),
        (trt.IExecutionContext, "set_binding_shape"), (trt.IBuilderConfig, "max_workspace_size"),
    ]
    assert [name for owner, name in removed_by_10 if hasattr(owner, name)] == []
    removed_by_11 = [
        hasattr(trt.BuilderFlag, "FP16"), hasattr(trt.BuilderFlag, "INT8"),
        hasattr(trt.Builder, "platform_has_fast_fp16"), hasattr(trt.IBuilderConfig, "int8_calibrator"),
        hasattr(trt.NetworkDefinitionCreationFlag, "EXPLICIT_BATCH"),
    ]
    assert removed_by_11 == [not is_11(trt)] * 5
    assert trt.BuilderFlag.TF32 == 6 and trt.DataType.INT64 == 8
    assert trt.__version__ == ("11.4.0.106" if is_11(trt) else "10.13.0.35")
    with pytest.raises(ValueError, match="unknown network creation flags"):
        trt.Builder(trt.Logger()).create_network(1 if is_11(trt) else 1 << 5)


def test_execute_reads_and_writes_bound_addresses(trt, dynamic_engine, fake_cuda):
    context = dynamic_engine.create_execution_context()
    feed = {name: fake_cuda.ort_value(value) for name, value in mlp_feed(3).items()}
    names = [dynamic_engine.get_tensor_name(i) for i in range(dynamic_engine.num_io_tensors)]
    assert names == ["x", "s", "y", "z"]
    assert [dynamic_engine.get_tensor_mode(n) for n in names] == [trt.TensorIOMode.INPUT] * 2 + [trt.TensorIOMode.OUTPUT] * 2
    assert context.get_tensor_shape("x") == (-1, 16)
    assert context.get_tensor_shape("y") == (-1, 8)  # unknown until the inputs are set
    assert context.infer_shapes() == ["x"]
    assert context.set_input_shape("x", (3, 16))
    outputs = [fake_cuda.ort_value(np.zeros(tuple(context.get_tensor_shape(n)), np.float32)) for n in ("y", "z")]
    assert [o.shape() for o in outputs] == [[3, 8], [3, 8]]

    bindings = [feed["x"].data_ptr(), feed["s"].data_ptr()] + [o.data_ptr() for o in outputs]
    assert context.execute_v2(bindings=bindings)
    for got, want in zip(outputs, onnxruntime_outputs(mlp_model(), mlp_feed(3))):
        np.testing.assert_allclose(got.numpy(), want, rtol=1e-6, atol=1e-6)


def test_execute_fails_loudly_on_bad_bindings(trt, dynamic_engine, fake_cuda):
    context = dynamic_engine.create_execution_context()
    buffer = fake_cuda.ort_value(np.zeros((8, 16), np.float32))
    address = buffer.data_ptr()
    assert context.execute_v2(bindings=[address] * 4) is False  # shapes not specified yet
    context.set_input_shape("x", (2, 16))
    for bindings in ([address, None, address, address], [address, address, 0, address], [address] * 3):
        with pytest.raises(RuntimeError, match="execute_v2"):
            context.execute_v2(bindings=bindings)


def test_a_context_refuses_two_threads_at_once(trt, dynamic_engine, monkeypatch, fake_cuda):
    context = dynamic_engine.create_execution_context()
    context.set_input_shape("x", (2, 16))
    inside, release = threading.Event(), threading.Event()
    real_run = dynamic_engine._run

    def slow_run(feeds):
        inside.set()
        release.wait(5)
        return real_run(feeds)

    monkeypatch.setattr(dynamic_engine, "_run", slow_run)
    feed = {name: fake_cuda.ort_value(value) for name, value in mlp_feed(2).items()}
    outputs = [fake_cuda.ort_value(np.zeros((2, 8), np.float32)) for _ in range(2)]
    bindings = [feed["x"].data_ptr(), feed["s"].data_ptr()] + [o.data_ptr() for o in outputs]
    worker = threading.Thread(target=context.execute_v2, args=(bindings,))
    worker.start()
    try:
        assert inside.wait(5)
        with pytest.raises(RuntimeError, match="two threads at once"):
            context.set_input_shape("x", (3, 16))
    finally:
        release.set()
        worker.join()
    # Another context of the same engine runs meanwhile without complaint.
    other = dynamic_engine.create_execution_context()
    assert other.set_input_shape("x", (3, 16))


@pytest.mark.parametrize(
    "shape, accepted",
    [((1, 16), True), ((8, 16), True), ((9, 16), False), ((0, 16), False), ((2, 15), False), ((2,), False)],
)
def test_input_shape_follows_the_profile(trt, dynamic_engine, shape, accepted):
    context = dynamic_engine.create_execution_context()
    assert context.set_input_shape("x", shape) is accepted
    assert context.set_input_shape("s", (2, 8)) is False  # static input
    assert context.set_input_shape("y", (2, 8)) is False  # output
    assert trt.calls["set_input_shape"] == 3
    assert dynamic_engine.get_tensor_profile_shape("x", 0) == [(1, 16), (4, 16), (8, 16)]
    assert dynamic_engine.get_tensor_profile_shape("s", 0) == [(1, 8)] * 3


@pytest.mark.parametrize(
    "low, opt, high, refused",
    [
        ((1, 16), (4, 16), (8, 16), None),
        ((4, 16), (4, 16), (4, 16), None),
        ((4, 16), (2, 16), (8, 16), "opt"),
        ((1, 16), (9, 16), (8, 16), "max"),
        ((4, 16), (4, 16), (2, 16), "max"),
        ((1, 16), (4, 16, 1), (8, 16), "opt"),
        ((1, 16), (4, 16), (8,), "max"),
        ((-1, 16), (4, 16), (8, 16), "min"),
    ],
)
def test_profile_shapes_are_checked_as_they_are_set(trt, low, opt, high, refused):
    # As TensorRT's binding: set_shape raises for shapes that contradict each other.
    profile = trt.Builder(trt.Logger()).create_optimization_profile()
    if refused is None:
        profile.set_shape(input="x", min=low, opt=opt, max=high)
        assert bool(profile) and profile.get_shape("x") == [low, opt, high]
    else:
        with pytest.raises(RuntimeError, match=rf"^Shape provided for {refused} is inconsistent with other shapes\.$"):
            profile.set_shape(input="x", min=low, opt=opt, max=high)


def test_value_dependent_output_dims_are_unknown(trt, fake_cuda):
    # NonZero's count depends on the values, not the shapes: TensorRT reports -1 there.
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("NonZero", ["x"], ["i"]), helper.make_node("Relu", ["x"], ["y"])],
        "nonzero",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("i", TensorProto.INT64, None),
         helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    engine = _build(trt, model)
    context = engine.create_execution_context()
    assert context.get_tensor_shape("i") == (2, -1) and context.get_tensor_shape("y") == (2, 3)
    # execute_v2 cannot run it: such outputs need an output allocator.
    sizes = [(6, np.float32), (12, np.int64), (6, np.float32)]
    buffers = [fake_cuda.ort_value(np.zeros(n, dtype)) for n, dtype in sizes]
    assert context.execute_v2([b.data_ptr() for b in buffers]) is False


def test_build_needs_a_profile_for_dynamic_inputs(trt):
    assert _build(trt, mlp_model()) is None
    assert _build(trt, mlp_model(batch=2)) is not None


def test_serialized_engine_round_trip_and_rejections(trt, dynamic_engine, monkeypatch):
    data = bytes(dynamic_engine.serialize())
    runtime = trt.Runtime(trt.Logger())
    loaded = runtime.deserialize_cuda_engine(data)
    assert loaded.num_io_tensors == 4
    assert loaded.get_tensor_name(3) == "z" and loaded.get_tensor_mode("nope") == trt.TensorIOMode.NONE
    assert loaded.profile == dynamic_engine.profile

    for bad in (b"", b"junk" * 10, data[:-1], data + b"\0", b"X" + data[1:]):
        assert runtime.deserialize_cuda_engine(bad) is None
    monkeypatch.setattr(trt, "__version__", "9.0.0")
    assert runtime.deserialize_cuda_engine(data) is None


def test_shape_tensors_live_on_the_host(trt, fake_cuda):
    model = reshape_by_input_model()
    assert _build(trt, model) is None  # the values of a shape input belong in the profile
    engine = _build(trt, model, shape_values={"dims": ((1, 1), (2, 3), (6, 6))})
    names = [engine.get_tensor_name(i) for i in range(engine.num_io_tensors)]
    host, device = trt.TensorLocation.HOST, trt.TensorLocation.DEVICE
    assert {n: engine.get_tensor_location(n) for n in names} == {"dims": host, "x": device, "y": device, "shape": host}

    context = engine.create_execution_context()
    # Output shapes that the values decide are known once the values are.
    assert context.get_tensor_shape("y") == (-1, -1) and context.infer_shapes() == ["dims"]
    dims = np.array([3, 2], np.int64)
    assert context.set_tensor_address("dims", dims.ctypes.data)
    assert context.get_tensor_shape("y") == (3, 2) and context.infer_shapes() == []

    x = fake_cuda.ort_value(np.arange(6, dtype=np.float32))
    y = fake_cuda.ort_value(np.zeros((3, 2), np.float32))
    shape = np.zeros(2, np.int64)
    bindings = {"dims": dims.ctypes.data, "x": x.data_ptr(), "y": y.data_ptr(), "shape": shape.ctypes.data}
    assert context.execute_v2([bindings[n] for n in names])
    np.testing.assert_array_equal(y.numpy(), np.arange(6).reshape(3, 2))
    np.testing.assert_array_equal(shape, [3, 2])

    # An address of the other side is refused: TensorRT would misread it.
    device_dims, host_x = fake_cuda.ort_value(dims), np.zeros(6, np.float32)
    host_y, device_shape = np.zeros((3, 2), np.float32), fake_cuda.ort_value(shape)
    wrong = {"dims": device_dims.data_ptr(), "x": host_x.ctypes.data, "y": host_y.ctypes.data,
             "shape": device_shape.data_ptr()}
    for name, address in wrong.items():
        side = "host" if name in ("dims", "shape") else "device"
        with pytest.raises(RuntimeError, match=f"^execute_v2: '{name}' lives in {side} memory"):
            context.execute_v2([address if n == name else bindings[n] for n in names])
    with pytest.raises(RuntimeError, match="^set_tensor_address: 'dims' lives in host memory"):
        context.set_tensor_address("dims", device_dims.data_ptr())
    # Bound values that give other output shapes than those the buffers were sized for.
    other = np.array([2, 3], np.int64)
    with pytest.raises(RuntimeError, match="'y' has the shape \\(2, 3\\) for the bound host inputs"):
        context.execute_v2([other.ctypes.data if n == "dims" else bindings[n] for n in names])

"""The TensorRT stand-in itself: the backend tests are only as good as its checks."""

import numpy as np
import pytest

from test_tensorrt_backend import mlp_feed, mlp_model, onnxruntime_outputs, trt  # noqa: F401 - fixture


def _build(trt, model, profile=None):
    builder = trt.Builder(trt.Logger())
    network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    assert trt.OnnxParser(network, trt.Logger()).parse(model.SerializeToString())
    config = builder.create_builder_config()
    if profile:
        p = builder.create_optimization_profile()
        for name, (low, opt, high) in profile.items():
            p.set_shape(input=name, min=low, opt=opt, max=high)
        config.add_optimization_profile(p)
    return builder.build_engine(network, config)


@pytest.fixture
def dynamic_engine(trt):
    return _build(trt, mlp_model(), {"x": ((1, 16), (4, 16), (8, 16))})


def test_execute_reads_and_writes_bound_addresses(trt, dynamic_engine):
    context = dynamic_engine.create_execution_context()
    feed = mlp_feed(3)
    assert context.get_binding_shape(0) == (-1, 16)
    assert context.get_binding_shape(2) == (-1, 8)  # unknown until the inputs are set
    assert context.set_binding_shape(0, (3, 16))
    outputs = [np.zeros(tuple(context.get_binding_shape(i)), np.float32) for i in (2, 3)]
    assert [o.shape for o in outputs] == [(3, 8), (3, 8)]

    bindings = [feed["x"].ctypes.data, feed["s"].ctypes.data] + [o.ctypes.data for o in outputs]
    assert context.execute_v2(bindings=bindings)
    for got, want in zip(outputs, onnxruntime_outputs(mlp_model(), feed)):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def test_execute_fails_loudly_on_bad_bindings(trt, dynamic_engine):
    context = dynamic_engine.create_execution_context()
    buffer = np.zeros((8, 16), np.float32)
    address = buffer.ctypes.data
    assert context.execute_v2(bindings=[address] * 4) is False  # shapes not specified yet
    context.set_binding_shape(0, (2, 16))
    for bindings in ([address, None, address, address], [address, address, 0, address], [address] * 3):
        with pytest.raises(RuntimeError, match="execute_v2"):
            context.execute_v2(bindings=bindings)


@pytest.mark.parametrize(
    "shape, accepted",
    [((1, 16), True), ((8, 16), True), ((9, 16), False), ((0, 16), False), ((2, 15), False), ((2,), False)],
)
def test_binding_shape_follows_the_profile(trt, dynamic_engine, shape, accepted):
    context = dynamic_engine.create_execution_context()
    assert context.set_binding_shape(0, shape) is accepted
    assert context.set_binding_shape(1, (2, 8)) is False  # static input
    assert context.set_binding_shape(2, (2, 8)) is False  # output
    assert trt.calls["set_binding_shape"] == 3


@pytest.mark.parametrize(
    "low, opt, high, valid",
    [
        ((1, 16), (4, 16), (8, 16), True),
        ((4, 16), (4, 16), (4, 16), True),
        ((4, 16), (2, 16), (8, 16), False),
        ((1, 16), (9, 16), (8, 16), False),
        ((1, 16), (4, 16, 1), (8, 16), False),
        ((-1, 16), (4, 16), (8, 16), False),
    ],
)
def test_profile_validity(trt, low, opt, high, valid):
    profile = trt.Builder(trt.Logger()).create_optimization_profile()
    profile.set_shape(input="x", min=low, opt=opt, max=high)
    assert bool(profile) is valid


def test_build_needs_a_profile_for_dynamic_inputs(trt):
    assert _build(trt, mlp_model()) is None
    assert _build(trt, mlp_model(batch=2)) is not None


def test_serialized_engine_round_trip_and_rejections(trt, dynamic_engine, monkeypatch):
    data = bytes(dynamic_engine.serialize())
    runtime = trt.Runtime(trt.Logger())
    loaded = runtime.deserialize_cuda_engine(data)
    assert loaded.num_bindings == 4
    assert loaded.get_binding_index("z") == 3 and loaded.get_binding_index("nope") == -1
    assert loaded.profile == dynamic_engine.profile

    for bad in (b"", b"junk" * 10, data[:-1], data + b"\0", b"X" + data[1:]):
        assert runtime.deserialize_cuda_engine(bad) is None
    monkeypatch.setattr(trt, "__version__", "9.0.0")
    assert runtime.deserialize_cuda_engine(data) is None

"""The general clean-up chain: ONNX Runtime optimization, onnx-simplifier,
symbolic shape inference and the pruning passes."""

import importlib
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from logging import getLogger
from typing import Any

import numpy as np
import onnxruntime as ort
from google.protobuf.message import Message
from onnx import ModelProto, TensorProto, numpy_helper

from morvane.optimizer.common import infer_symbolic_shapes, ort_cleanup, ort_optimize
from morvane.optimizer.pass_core import ModelOptimizer
from morvane.optimizer.prune_passes import DeadConcatInputsModelOptimizer, DeadEndNodesModelOptimizer
from morvane.utils.onnx import (
    dynamic_axis_from_onnx_model,
    remove_initializers_from_input,
    serialize_model,
    shape_from_value_info,
)
from morvane.utils.scratch_spaces import TempdirManager

__all__ = ["GeneralModelOptimizer"]

_LOGGER = getLogger(__name__)


class GeneralModelOptimizer(ModelOptimizer):
    """Applies necessary for all-type models optimizations."""

    def __init__(
        self,
        ort_optimization_level: ort.GraphOptimizationLevel | None = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC,
        ort_disabled_optimizers: list[str] | None = None,
        simplify_kwargs: dict[str, Any] | None = None,
    ):
        """
        Parameters
        ----------
        ort_optimization_level : Optional[ort.GraphOptimizationLevel]
            Optimization level. ORT_ENABLE_BASIC by default.
        ort_disabled_optimizers : Optional[List[str]]
            List of ORT transformations, which must be disabled.
        simplify_kwargs : Optional[Dict[str, Any]]
            Additional kwargs which will be passed into simplifier.
        """
        super().__init__()
        self._ort_opt_level = ort_optimization_level
        self._ort_disabled_optimizers = ort_disabled_optimizers
        self._concat_optimizer = DeadConcatInputsModelOptimizer()
        self._dead_end_optimizer = DeadEndNodesModelOptimizer()
        if simplify_kwargs is None:
            simplify_kwargs = {}
        self._simplify_kwargs = {
            "check_n": 0,
            "perform_optimization": False,
            "skip_fuse_bn": False,
            "input_shapes": None,
            "skipped_optimizers": None,
            "skip_shape_inference": False,
            "input_data": None,
            "dynamic_input_shape": False,
            "custom_lib": None,
        }
        self._simplify_kwargs.update(simplify_kwargs)

    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        if len(dynamic_axis_from_onnx_model(model)) > 0 and input_example is None:
            refusal = ValueError("input_example parameter is required for models with dynamic axis")
            refusal.add_note(f"Dynamic inputs of {_graph_subject(model)}: {_dynamic_inputs(model)}")
            raise refusal
        remove_initializers_from_input(model)
        self._simplify_kwargs["input_data"] = input_example

        ort_optimizer_enabled = self._ort_opt_level != ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        optimize_after_simplifying = _optimizes_after_simplifying(self._ort_opt_level, model)
        optimize_before_simplifying = ort_optimizer_enabled and not optimize_after_simplifying

        if optimize_before_simplifying:
            model = ort_optimize(
                model=model, opt_level=self._ort_opt_level, disabled_optimizers=self._ort_disabled_optimizers
            )
        simplified = self._simplify(model=model, input_example=input_example)
        if optimize_after_simplifying:
            model = _optimize_simplified(simplified, model, self._ort_opt_level, self._ort_disabled_optimizers)
        else:
            model = simplified

        try:
            model = infer_symbolic_shapes(model)
        except Exception as error:
            _LOGGER.warning(
                "Symbolic shape inference cannot be applied to %s (%s: %s); %s goes on with the shapes it has",
                _graph_subject(model),
                type(error).__name__,
                error,
                type(self).__name__,
            )

        self._concat_optimizer(model)
        self._dead_end_optimizer(model)
        return ort_cleanup(model)

    def _simplify(self, model: ModelProto, input_example: dict[str, Any] | None = None) -> ModelProto:
        try:
            import onnx.checker
            from onnxsim import simplify

            onnx_simplifier = importlib.import_module("onnxsim.onnx_simplifier")
        except ImportError:
            return model

        # Directories that the forward step spills large models into are this call's own.
        with TempdirManager().scope(), _patched_library(onnx.checker, onnx_simplifier):
            # This call's own example, also when another thread calls this optimizer meanwhile.
            options = {**self._simplify_kwargs, "input_data": input_example}
            simplified, is_simplified = simplify(model=model, **options)

        if not is_simplified:
            if input_example is not None:
                raise RuntimeError("Cannot infer shape")
            _LOGGER.warning("The simplified model failed its check; the model is kept as it was")
            return model
        # Where ONNX Runtime optimizes the simplified model next, with all the
        # optimizations of its level, that session is the load check.
        if _optimizes_after_simplifying(self._ort_opt_level, model) and not self._ort_disabled_optimizers:
            return simplified
        return _loadable(simplified, model, options.get("custom_lib"))


def _optimizes_after_simplifying(opt_level: ort.GraphOptimizationLevel | None, model: ModelProto) -> bool:
    """Whether the chain has ONNX Runtime optimize ``model`` after simplifying
    it (below IR version 4) rather than before."""
    return opt_level != ort.GraphOptimizationLevel.ORT_DISABLE_ALL and model.ir_version <= 3


def _optimize_simplified(
    simplified: ModelProto,
    model: ModelProto,
    opt_level: ort.GraphOptimizationLevel | None,
    disabled_optimizers: list[str] | None,
) -> ModelProto:
    """ONNX Runtime's optimization of ``simplified``; where ONNX Runtime
    refuses that model but not ``model``, the one before simplifying, the
    optimization of ``model``."""
    try:
        return ort_optimize(model=simplified, opt_level=opt_level, disabled_optimizers=disabled_optimizers)
    except Exception as error:  # ONNX Runtime's own error kinds have no common base of theirs
        if simplified is model:
            raise
        refusal = error
    try:
        optimized = ort_optimize(model=model, opt_level=opt_level, disabled_optimizers=disabled_optimizers)
    except Exception as error:  # as above
        refusal.add_note(
            f"ONNX Runtime refuses {_graph_subject(model)} as it was before simplifying too: {_error_text(error)}"
        )
        raise refusal from None
    _warn_not_kept(model, _error_text(refusal))
    return optimized


def _loadable(simplified: ModelProto, model: ModelProto, custom_lib: str | None) -> ModelProto:
    """``simplified``, unless ONNX Runtime refuses it while it loads ``model``.

    The simplifier's checks pass models that ONNX Runtime's own constant
    folding refuses (a ``Range`` bound left a one-element vector), so a
    session with the basic optimizations (the chain's default level) is the
    judge.
    """
    error = _ort_load_error(simplified, custom_lib)
    if error is None or _ort_load_error(model, custom_lib) is not None:
        return simplified
    _warn_not_kept(model, error)
    return model


def _warn_not_kept(model: ModelProto, error: str) -> None:
    _LOGGER.warning(
        "The simplification of %s is not kept, ONNX Runtime cannot load the simplified model (%s); "
        "going on with the model as it was before simplifying",
        _graph_subject(model),
        error,
    )


def _error_text(error: Exception) -> str:
    return str(error) or type(error).__name__


def _ort_load_error(model: ModelProto, custom_lib: str | None = None) -> str | None:
    """Why ONNX Runtime, on CPU with its basic graph optimizations, cannot
    load ``model``; None when it loads it.

    The session gets the large weights as arrays of their data, not inside a
    serialized copy of the model that it parses again. A refusal there is
    confirmed with the model as it is: shape inference that needs the data of
    such a weight cannot read it.
    """
    error = _session_error(*_weights_apart(model), custom_lib)
    if error is None:
        return None
    return _session_error(model, {}, custom_lib)


def _session_error(model: ModelProto, weights: dict[str, ort.OrtValue], custom_lib: str | None) -> str | None:
    """Why a session cannot load ``model`` with ``weights``, the values of
    its tensors declared external; None when it loads it."""
    options = ort.SessionOptions()
    # Constant folding, which refuses what the simplifier's checks pass, is a basic optimization.
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
    # Only loaded, never run: no thread pool, no weight packing, and its
    # warnings are the other sessions' too.
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.add_session_config_entry("session.disable_prepacking", "1")
    options.log_severity_level = 3
    if weights:
        options.add_external_initializers(list(weights), list(weights.values()))
    if custom_lib is not None:
        options.register_custom_ops_library(custom_lib)
    with TempdirManager().scope():
        serialized = serialize_model(model)
        try:
            ort.InferenceSession(serialized, sess_options=options, providers=["CPUExecutionProvider"])
        except Exception as error:  # ONNX Runtime's own error kinds have no common base of theirs
            return _error_text(error)
    return None


# Tensor types that ONNX Runtime takes as arrays.
_ARRAY_TYPES = frozenset(
    {
        TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.FLOAT16, TensorProto.BOOL,
        TensorProto.INT8, TensorProto.INT16, TensorProto.INT32, TensorProto.INT64,
        TensorProto.UINT8, TensorProto.UINT16, TensorProto.UINT32, TensorProto.UINT64,
    }
)
# Smaller tensors stay in the model, as onnx keeps them when it saves external
# data: the data of shapes, which shape inference reads, are among them.
_WEIGHT_MIN_BYTES = 1024
# Where a weight handed over in memory is said to lie; ONNX Runtime reads no such file.
_IN_MEMORY = "in-memory"


def _weights_apart(model: ModelProto) -> tuple[ModelProto, dict[str, ort.OrtValue]]:
    """A copy of ``model`` whose graph declares its large weights external
    and holds none of their data, and those weights as ONNX Runtime values,
    by name."""
    skeleton = ModelProto()
    _copy_fields(model, skeleton, skipped="graph")
    _copy_fields(model.graph, skeleton.graph, skipped="initializer")
    weights = {}
    for tensor in model.graph.initializer:
        array = _as_array(tensor)
        if array is None or array.nbytes < _WEIGHT_MIN_BYTES:
            skeleton.graph.initializer.append(tensor)
            continue
        declared = skeleton.graph.initializer.add(name=tensor.name, data_type=tensor.data_type, dims=tensor.dims)
        declared.data_location = TensorProto.EXTERNAL
        declared.external_data.add(key="location", value=_IN_MEMORY)
        weights[tensor.name] = ort.OrtValue.ortvalue_from_numpy(array)
    return skeleton, weights


def _as_array(tensor: TensorProto) -> np.ndarray | None:
    """The tensor's raw data as an array; None for other tensors (typed
    fields, external data, types beyond ``_ARRAY_TYPES``) and for data that
    does not fit the dimensions, which ONNX Runtime judges."""
    if tensor.data_type not in _ARRAY_TYPES or not tensor.HasField("raw_data"):
        return None
    try:
        return numpy_helper.to_array(tensor)
    except ValueError:
        return None


def _copy_fields(source: Message, target: Message, skipped: str) -> None:
    """Copies every field that is set in ``source``, but ``skipped``, into ``target``."""
    for field, value in source.ListFields():
        if field.name == skipped:
            continue
        if isinstance(value, Message):
            getattr(target, field.name).CopyFrom(value)
        elif isinstance(value, (bool, int, float, str, bytes)):
            setattr(target, field.name, value)
        else:  # a repeated field
            getattr(target, field.name).extend(value)


def _graph_subject(model: ModelProto) -> str:
    return f"graph {model.graph.name!r}" if model.graph.name else "a model with an unnamed graph"


def _dynamic_inputs(model: ModelProto) -> str:
    """The graph inputs with axes of no fixed size, and those axes: "ids: axis 0 'batch', axis 1 (unnamed)"."""
    described = []
    for value_info in model.graph.input:
        shape = shape_from_value_info(value_info, dynamic_axes_as_str=True)
        axes = [
            f"axis {index} {dim!r}" if dim else f"axis {index} (unnamed)"
            for index, dim in enumerate(shape or ())
            if isinstance(dim, str)
        ]
        if axes:
            described.append(f"{value_info.name}: {', '.join(axes)}")
    return "; ".join(described)


# The library functions replaced while a model is simplified. The replacements
# are installed once for all threads that simplify at the same time, and act
# only on those threads: elsewhere they hand over to the original.
_patch_lock = threading.Lock()
_patch_users = 0
_patch_originals: dict[tuple[Any, str], Callable] = {}
_simplifying = threading.local()


def _in_simplification() -> bool:
    return getattr(_simplifying, "depth", 0) > 0


def _original(module: Any, name: str) -> Callable:
    original = _patch_originals.get((module, name))
    return original if original is not None else getattr(module, name)


def _patched_full_check(model: Any, *args, **kwargs) -> Any:
    """The onnx checker, accepting every model on a simplifying thread."""
    import onnx.checker

    if _in_simplification():
        return True
    return _original(onnx.checker, "check_model")(model, *args, **kwargs)


class _GraphForwarding:
    """The three graph fields the forward step reads, the real model's own sequences."""

    def __init__(self, proto: ModelProto):
        self.input = proto.graph.input
        self.initializer = proto.graph.initializer
        self.value_info = proto.graph.value_info


class _ModelProtoStub:
    """Stands for a model in the forward step: its serialized form (bytes, or
    the path of a copy with external data) and its graph's inputs,
    initializers and value infos."""

    def __init__(self, proto: ModelProto, serialized: bytes | str):
        self._serialized = serialized
        self.graph = _GraphForwarding(proto)

    def SerializeToString(self) -> bytes | str:  # noqa: N802 (the name of the protobuf API)
        return self._serialized


def _patched_forward(model, input_data, input_shapes, outputs, custom_lib):
    """The simplifier's forward step, given a model that serializes past 2 GB."""
    import onnxsim.onnx_simplifier as onnx_simplifier

    orig_forward = _original(onnx_simplifier, "forward")
    if not _in_simplification():
        return orig_forward(model, input_data, input_shapes, outputs, custom_lib)
    stub = _ModelProtoStub(model, serialize_model(model))
    return orig_forward(stub, input_data, input_shapes, outputs, custom_lib)


@contextmanager
def _patched_library(checker_module: Any, simplifier_module: Any) -> Iterator[None]:
    """Replaces ``checker_module.check_model`` and, where the simplifier release
    has one at module level, ``simplifier_module.forward``, and puts them back
    when the last simplifying thread leaves."""
    global _patch_users
    replacements = [(checker_module, "check_model", _patched_full_check)]
    # Recent onnx-simplifier releases keep the forward step inside their comparison step.
    if getattr(simplifier_module, "forward", None) is not None:
        replacements.append((simplifier_module, "forward", _patched_forward))
    with _patch_lock:
        if _patch_users == 0:
            for module, name, replacement in replacements:
                _patch_originals[(module, name)] = getattr(module, name)
                setattr(module, name, replacement)
        _patch_users += 1
    _simplifying.depth = getattr(_simplifying, "depth", 0) + 1
    try:
        yield
    finally:
        _simplifying.depth -= 1
        with _patch_lock:
            _patch_users -= 1
            if _patch_users == 0:
                for (module, name), original in _patch_originals.items():
                    setattr(module, name, original)
                _patch_originals.clear()

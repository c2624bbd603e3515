"""Steps around ONNX Runtime shared by the graph passes."""

import logging
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import onnx
import onnxruntime as ort
from onnx import ModelProto

from morvane.utils.onnx import node_subgraphs, remove_initializers_from_input, serialize_model
from morvane.utils.ort_internals import infer_shapes
from morvane.utils.scratch_spaces import TempdirManager

__all__ = ["ort_optimize", "ort_cleanup", "infer_symbolic_shapes"]

_LOGGER = logging.getLogger(__name__)

_OPTIMIZED_NAME = "optimized.onnx"
_OPTIMIZED_DATA_NAME = "optimized.data"
# The logger of ONNX Runtime's symbolic shape inference tool.
_SHAPE_TOOL_LOGGER = "onnxruntime.tools.symbolic_shape_infer"


def ort_optimize(
    model: ModelProto,
    opt_level: ort.GraphOptimizationLevel | None = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC,
    disabled_optimizers: list[str] | None = None,
) -> ModelProto:
    """Runs ONNX Runtime's graph optimizations on CPU and returns the optimized model.

    ``opt_level`` None keeps the session's default level. The given model is not
    changed. ONNX Runtime drops initializers that no node reads and writes the
    rest outside the graph inputs, which a model below IR version 4 may not do:
    such a model is lifted to IR version 4 with its initializers taken out of
    the graph inputs first (weights are constants from here on).
    """
    if model.ir_version < 4:
        lifted = ModelProto()
        lifted.CopyFrom(model)
        lifted.ir_version = 4
        remove_initializers_from_input(lifted)
        model = lifted
    with TempdirManager().scope():
        workdir = TempdirManager().tempdir().name
        options = ort.SessionOptions()
        if opt_level is not None:
            options.graph_optimization_level = opt_level
        options.optimized_model_filepath = str(Path(workdir, _OPTIMIZED_NAME))
        serialized = serialize_model(model, path=str(Path(workdir, "model.onnx")))
        if isinstance(serialized, str):
            # Too large for one protobuf message: the optimized model keeps its
            # tensors in a file beside it as well.
            options.add_session_config_entry(
                "session.optimized_model_external_initializers_file_name", _OPTIMIZED_DATA_NAME
            )
            options.add_session_config_entry("session.optimized_model_external_initializers_min_size_in_bytes", "1024")
        ort.InferenceSession(
            serialized,
            sess_options=options,
            providers=["CPUExecutionProvider"],
            disabled_optimizers=disabled_optimizers,
        )
        optimized = onnx.load(options.optimized_model_filepath)
    # ONNX Runtime writes the IR version it read from the original model.
    optimized.ir_version = max(optimized.ir_version, model.ir_version)
    return optimized


def ort_cleanup(model: ModelProto) -> ModelProto:
    """Final clean-up of an optimized model, in place: drops the initializers
    that no node (of the graph or of a subgraph) reads and that are no graph
    output, with their graph-input entries; returns the model. A model below
    IR version 4 whose initializers are not all graph inputs (a pass added
    one) is lifted to IR version 4, which allows that."""
    graph = model.graph
    read = {output.name for output in graph.output}
    pending = [graph]
    while pending:
        current = pending.pop()
        for node in current.node:
            read.update(node.input)
            pending.extend(node_subgraphs(node))
        read.update(output.name for output in current.output)
    unread = {initializer.name for initializer in graph.initializer} - read
    if unread:
        kept = [initializer for initializer in graph.initializer if initializer.name not in unread]
        del graph.initializer[:]
        graph.initializer.extend(kept)
        kept_inputs = [value_info for value_info in graph.input if value_info.name not in unread]
        if len(kept_inputs) != len(graph.input):
            del graph.input[:]
            graph.input.extend(kept_inputs)
    if model.ir_version < 4:
        inputs = {value_info.name for value_info in graph.input}
        if any(initializer.name not in inputs for initializer in graph.initializer):
            model.ir_version = 4
    return model


def infer_symbolic_shapes(model: ModelProto) -> ModelProto:
    """ONNX Runtime's symbolic shape inference, raising where the tool gives up.

    The tool's ``infer_shapes`` returns None below opset 7 and, when inference
    stays incomplete, dumps the model into the working directory before it
    raises; this raises instead and leaves no file behind.
    """
    from onnxruntime.tools.symbolic_shape_infer import get_opset

    opset = get_opset(model)
    if not opset or opset < 7:
        raise RuntimeError(f"Symbolic shape inference needs opset 7 or above, the model has {opset}")
    with _tool_lines_at_debug():
        return infer_shapes(model, int_max=2**31 - 1, auto_merge=False, guess_output_rank=False, verbose=0)


class _ToolLinesAtDebug(logging.Filter):
    """Takes the records of an engine's tool that a library call on this thread
    makes and logs them at DEBUG on this module's logger instead; the tool's
    records made elsewhere pass unchanged."""

    def __init__(self):
        super().__init__()
        self._calls = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(self._calls, "depth", 0) == 0:
            return True
        try:
            message = record.getMessage()
        except Exception:  # a malformed record of the tool: its bare text
            message = str(record.msg)
        _LOGGER.debug("%s: %s", record.name, message)
        return False

    @contextmanager
    def active(self) -> Iterator[None]:
        self._calls.depth = getattr(self._calls, "depth", 0) + 1
        try:
            yield
        finally:
            self._calls.depth -= 1


_tool_filter = _ToolLinesAtDebug()
_tool_filter_lock = threading.Lock()


@contextmanager
def _tool_lines_at_debug() -> Iterator[None]:
    """Within the block, this thread's lines of the shape inference tool go to DEBUG."""
    tool_logger = logging.getLogger(_SHAPE_TOOL_LOGGER)
    with _tool_filter_lock:
        tool_logger.addFilter(_tool_filter)  # once: a filter already there is not added again
    with _tool_filter.active():
        yield

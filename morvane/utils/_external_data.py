"""External data of a model file: which files its tensors refer to, and where they are."""

import os
from collections.abc import Iterator

import onnx
import onnx.parser
from google.protobuf import json_format, text_format
from google.protobuf.message import DecodeError

from morvane.utils.onnx import attribute_graphs

# Raised by onnx.load for a file that holds no model in any of its formats.
_NOT_A_MODEL_ERRORS = (
    DecodeError,
    text_format.ParseError,
    json_format.ParseError,
    onnx.parser.ParseError,
    UnicodeDecodeError,
)


def _iter_graph_tensors(graph) -> Iterator[onnx.TensorProto]:
    yield from graph.initializer
    for sparse in graph.sparse_initializer:
        yield sparse.values
        yield sparse.indices
    for node in graph.node:
        yield from _iter_node_tensors(node)


def _iter_node_tensors(node) -> Iterator[onnx.TensorProto]:
    for attribute in node.attribute:
        if attribute.HasField("t"):
            yield attribute.t
        yield from attribute.tensors
        sparse_tensors = list(attribute.sparse_tensors)
        if attribute.HasField("sparse_tensor"):
            sparse_tensors.insert(0, attribute.sparse_tensor)
        for sparse in sparse_tensors:
            yield sparse.values
            yield sparse.indices
        for graph in attribute_graphs(attribute):
            yield from _iter_graph_tensors(graph)


def _iter_model_tensors(model: onnx.ModelProto) -> Iterator[onnx.TensorProto]:
    """Every tensor of the model, subgraphs and functions included, in a fixed order."""
    yield from _iter_graph_tensors(model.graph)
    for function in model.functions:
        for node in function.node:
            yield from _iter_node_tensors(node)


def _may_refer_to_external_data(md5, path: str) -> bool:
    """Feeds the model file to ``md5``; whether it needs parsing to find its external-data references."""
    file_format = onnx.serialization.registry.get_format_from_file_extension(os.path.splitext(path)[1])
    if file_format not in (None, "protobuf"):
        # Text forms are parsed: their escapes can spell any key.
        md5.update_file(path)
        return True
    scan = md5.update_model_file(path)
    # Bytes that the walk takes for no protobuf encoding are left to onnx.load
    # to judge: a model or not.
    return scan.found or scan.error is not None


def _external_data_files(model_path: str) -> list[str]:
    """Resolved paths of the external-data files that the model file refers to."""
    try:
        model = onnx.load(model_path, load_external_data=False)
    except _NOT_A_MODEL_ERRORS:
        # Not a model: only the file's own bytes count.
        return []

    base_dir = os.path.realpath(os.path.dirname(model_path) or os.curdir)
    files: dict[str, None] = {}
    for tensor in _iter_model_tensors(model):
        if tensor.data_location != onnx.TensorProto.EXTERNAL:
            continue
        location = ""
        for entry in tensor.external_data:
            if entry.key == "location":
                location = entry.value
        files.setdefault(_resolve_location(base_dir, location, tensor.name), None)
    return list(files)


def _resolve_location(base_dir: str, location: str, tensor_name: str) -> str:
    if not location:
        raise ValueError(f"Tensor {tensor_name!r} refers to external data without a location")
    resolved = os.path.realpath(os.path.join(base_dir, location))
    if (
        os.path.isabs(location)
        or resolved == base_dir
        or os.path.commonpath([base_dir, resolved]) != base_dir
    ):
        raise ValueError(
            f"External data location {location!r} of tensor {tensor_name!r} "
            f"is not a file inside the model directory {base_dir!r}"
        )
    return resolved

"""The files a model is made of: its tensors, and the external-data files a model file refers to.

One rule, which the model digest, the copy of a model and every other reader
of external data follow:

- A tensor keeps its data in another file when its ``data_location`` is
  EXTERNAL; its last "location" entry names the file. Every tensor counts
  (``model_tensors``): initializers, sparse tensors, attribute tensors,
  subgraphs at any depth and functions.
- A location is relative to the directory of the model file as ONNX Runtime
  and ``onnx.load`` see it (``model_directory``): for a ``pathlib.Path``, the
  directory of the file it resolves to, as ``maybe_load_model`` and
  ``serialize_model`` resolve a Path; for any other path, the directory of
  the path as given, so that a symbolic link to the model file finds its
  data beside the link.
- A location must name a file inside that directory, symbolic links
  resolved: an absolute location, one that leads out of the directory, the
  directory itself and a tensor without a location are refused with
  ``ValueError``, by every reader alike.
- Each file counts once, by its resolved path, in the order of its first
  reference.
- A data file that is missing is ``FileNotFoundError`` naming it, and one that
  is no regular file ``ValueError``, for whoever reads it; nothing is
  skipped. Files are opened without waiting, so a FIFO in a file's place
  never blocks.
"""

import errno
import os
import shutil
import stat
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import BinaryIO, NamedTuple

import onnx
from onnx.external_data_helper import load_external_data_for_model

from morvane.utils.file_io import opened_without_waiting
from morvane.utils.onnx import (
    attribute_graphs,
    external_data_note,
    file_kind,
    not_a_model_file_error,
    parsed_model_file,
    read_model_file,
    text_model,
)

__all__ = [
    "ExternalDataFile",
    "copy_model_files",
    "data_file_error",
    "external_data",
    "external_data_files",
    "has_external_data",
    "load_external_data",
    "model_directory",
    "model_tensors",
    "refuse_unloaded_external_data",
    "stored_model",
]

class ExternalDataFile(NamedTuple):
    """A file that holds tensor data of a model."""

    path: str  # resolved, inside the model's directory
    # How the model's tensors name it, each once, in order of first reference.
    locations: tuple[str, ...]


def model_tensors(model: onnx.ModelProto) -> Iterator[onnx.TensorProto]:
    """Every tensor of the model, in a fixed order: subgraphs, sparse tensors, attribute tensors and functions included."""
    yield from _graph_tensors(model.graph)
    for function in model.functions:
        for node in function.node:
            yield from _node_tensors(node)


def _graph_tensors(graph: onnx.GraphProto) -> Iterator[onnx.TensorProto]:
    yield from graph.initializer
    for sparse in graph.sparse_initializer:
        yield sparse.values
        yield sparse.indices
    for node in graph.node:
        yield from _node_tensors(node)


def _node_tensors(node: onnx.NodeProto) -> Iterator[onnx.TensorProto]:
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
            yield from _graph_tensors(graph)


def has_external_data(model: onnx.ModelProto) -> bool:
    """Whether a tensor of the model keeps its data in another file."""
    return any(tensor.data_location == onnx.TensorProto.EXTERNAL for tensor in model_tensors(model))


def refuse_unloaded_external_data(model: onnx.ModelProto) -> None:
    """Refuses, with ``ValueError`` saying how to pass it, a model in memory whose
    tensors keep their data in files it was loaded without."""
    tensor = next((tensor for tensor in model_tensors(model) if tensor.data_location == onnx.TensorProto.EXTERNAL), None)
    if tensor is None:
        return
    raise ValueError(
        f"The model given in memory was loaded without its external data: tensor {tensor.name!r} "
        f"keeps its data in {_location(tensor)!r}, which is not loaded. Pass the model's path, or load it with "
        "onnx.load(path) (its external data loaded, the default) or "
        "onnx.external_data_helper.load_external_data_for_model(model, directory) first"
    )


def model_directory(model_path: "str | os.PathLike[str]") -> str:
    """The directory that the external-data locations of the model file at ``model_path`` are relative to."""
    if isinstance(model_path, Path):
        model_path = model_path.resolve()
    return os.path.dirname(os.fspath(model_path)) or os.curdir


def external_data(model: onnx.ModelProto, directory: str) -> list[ExternalDataFile]:
    """The files that hold the external data of ``model``, whose locations are relative to ``directory``.

    Each file once, in order of first reference; ``ValueError`` for a
    location outside the directory and for a tensor without one.
    """
    base_dir = os.path.realpath(directory)
    resolved: dict[str, str] = {}
    files: dict[str, list[str]] = {}
    for tensor in model_tensors(model):
        if tensor.data_location != onnx.TensorProto.EXTERNAL:
            continue
        location = _location(tensor)
        path = resolved.get(location)
        if path is None:
            path = resolved[location] = _resolve_location(base_dir, location, tensor.name)
        locations = files.setdefault(path, [])
        if location not in locations:
            locations.append(location)
    return [ExternalDataFile(path, tuple(locations)) for path, locations in files.items()]


def external_data_files(model_path: "str | os.PathLike[str]", judged: bool = False) -> list[str]:
    """Resolved paths of the external-data files that the model file at ``model_path`` refers to.

    Each file once, in order of first reference; none for a file that holds
    no model (``judged``: refused as ``stored_model`` refuses it). The model
    file is read, its data files are not looked at.
    """
    model = stored_model(model_path, judged)
    if model is None:
        return []
    return [file.path for file in external_data(model, model_directory(model_path))]


def stored_model(model_path: "str | os.PathLike[str]", judged: bool = False) -> onnx.ModelProto | None:
    """The model that the file at ``model_path`` holds, without its external data; None when it holds none.

    Read as ``onnx.load`` reads it (its text formats by the file's name), from
    one open that never waits: ``ValueError`` for a path that names no regular
    file. With ``judged``, a file that holds no ONNX model (no graph
    included) is refused with ``ValueError`` naming it, as the model path
    check refuses it.
    """
    if judged:
        return text_model(model_path)
    path = os.fspath(model_path)
    return parsed_model_file(read_model_file(path), path)[0]


def load_external_data(model: onnx.ModelProto, model_path: "str | os.PathLike[str]") -> None:
    """Reads into ``model`` the tensor data that its file at ``model_path`` keeps in other files.

    The files are those of the rule above, each looked at without waiting
    first: a missing one is ``FileNotFoundError`` with a note naming the
    model file, one that is no regular file ``ValueError``.
    """
    files = external_data(model, model_directory(model_path))
    for file in files:
        try:
            with opened_without_waiting(file.path) as (_, info):
                if not stat.S_ISREG(info.st_mode):
                    raise data_file_error(file.path, info.st_mode)
        except FileNotFoundError as error:
            error.add_note(external_data_note(os.fspath(model_path)))
            raise
    if files:
        load_external_data_for_model(model, model_directory(model_path))


def data_file_error(path: str, mode: int) -> ValueError:
    """The refusal of an external-data file that is a directory, FIFO, device or socket (of ``st_mode`` ``mode``)."""
    return ValueError(f"External data file {path!r} is {file_kind(mode)}, not a regular file")


def _location(tensor: onnx.TensorProto) -> str:
    location = ""
    for entry in tensor.external_data:
        if entry.key == "location":
            location = entry.value
    return location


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


def copy_model_files(model_path: "str | os.PathLike[str]", directory: "str | os.PathLike[str]") -> Path:
    """Copies an ONNX file and the external-data files it refers to into ``directory``, in the same layout.

    The files are those the model digest covers, found by the one rule of
    ``model_files``: a digest of the copy equals the digest of the original.
    Each file is opened once, without waiting, and read whole, so each copy
    holds one version of its file even while a deploy replaces the original
    by rename. A location outside the model's directory and a data file that
    is no regular file are refused with ``ValueError``, a missing data file
    is ``FileNotFoundError``. Returns the path of the copied model.
    """
    source = os.fspath(model_path)
    target = Path(os.fspath(directory)) / os.path.basename(os.path.abspath(source))
    target.parent.mkdir(parents=True, exist_ok=True)
    _copy_regular_file(source, target, not_a_model_file_error)
    model = stored_model(target)
    if model is None:  # not a model: whoever reads the copy says so
        return target
    for data in external_data(model, model_directory(model_path)):
        first = target.parent / data.locations[0]
        first.parent.mkdir(parents=True, exist_ok=True)
        try:
            _copy_regular_file(data.path, first, data_file_error)
        except FileNotFoundError as error:
            error.add_note(external_data_note(source))
            raise
        for location in data.locations[1:]:
            _link_alias(target.parent / location, first)
    return target


def _copy_regular_file(source: str, target: Path, refusal: Callable[[str, int], Exception]) -> None:
    """Copies the regular file ``source`` to ``target``; ``refusal(source, st_mode)`` is raised for anything else."""
    with opened_without_waiting(source) as (fd, info):
        if not stat.S_ISREG(info.st_mode):
            raise refusal(source, info.st_mode)
        with open(target, "wb") as copy:
            try:
                _copy_bytes(fd, copy)
            except OSError as error:
                error.filename, error.filename2 = source, os.fspath(target)
                raise


# Bytes handed to one sendfile call.
_SENDFILE_CHUNK = 1 << 30


def _copy_bytes(fd: int, copy: BinaryIO) -> None:
    """Copies the open file ``fd``, from its start, into ``copy``: in the kernel where it can."""
    try:
        while os.sendfile(copy.fileno(), fd, None, _SENDFILE_CHUNK):
            pass
        return
    except OSError as error:
        # Some file systems take no sendfile: read and write then, if nothing was written yet.
        if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EXDEV) or copy.tell():
            raise
    os.lseek(fd, 0, os.SEEK_SET)
    with open(fd, "rb", closefd=False) as stream:
        shutil.copyfileobj(stream, copy, 1 << 20)


def _link_alias(alias: Path, first: Path) -> None:
    """Makes ``alias``, another location of the data file copied to ``first``, name that copy, as in the original."""
    if os.path.realpath(alias) == os.path.realpath(first):
        return
    alias.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(os.path.relpath(first, alias.parent), alias)

import hashlib
import os
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.deadline import within
from support.files import listing
from support.model_zoo import EXTERNAL_PLACES, external_tensor, identity_model
from morvane.utils._digest import checked_model_md5
from morvane.utils.cache_keys import model_md5
from morvane.utils.model_files import copy_model_files, external_data_files, has_external_data, model_tensors
from morvane.utils.onnx import maybe_load_model


def md5(*parts: bytes) -> str:
    return hashlib.md5(b"".join(parts)).hexdigest()


@pytest.fixture
def two_file_model(tmp_path):
    """A model in models/, whose tensors keep their data in two files of models/weights/, one named twice."""
    directory = tmp_path / "models"
    (directory / "weights").mkdir(parents=True)
    data = {"a": b"A" * 16, "b": b"B" * 16}
    for name, content in data.items():
        (directory / "weights" / f"{name}.bin").write_bytes(content)
    (directory / "weights" / "unrelated.bin").write_bytes(b"not referred to")
    model = identity_model(
        [
            external_tensor("w1", "weights/b.bin", data["b"]),
            external_tensor("w2", "weights/a.bin", data["a"]),
            external_tensor("w3", "weights/b.bin", data["b"]),
        ]
    )
    onnx.save(model, directory / "m.onnx")
    return directory / "m.onnx"


def _as_str(path: Path) -> str:
    return str(path)


def _through_linked_directory(path: Path):
    link = path.parent.parent / "linked"
    link.symlink_to(path.parent, target_is_directory=True)
    return str(link / path.name)


def _path_through_linked_file(path: Path):
    # A Path finds its data beside the file it resolves to, as ONNX Runtime does.
    elsewhere = path.parent.parent / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / path.name).symlink_to(path)
    return elsewhere / path.name


@pytest.mark.parametrize(
    "form",
    [_as_str, Path, _through_linked_directory, _path_through_linked_file],
    ids=["str", "Path", "linked-dir", "linked-file"],
)
def test_copy_holds_exactly_the_files_the_digest_covers(two_file_model, tmp_path, form):
    model_path = form(two_file_model)
    expected = md5(two_file_model.read_bytes(), b"B" * 16, b"A" * 16, b"salt")
    assert model_md5(model_path, b"salt") == expected
    weights = two_file_model.parent.resolve() / "weights"
    assert external_data_files(model_path) == [str(weights / "b.bin"), str(weights / "a.bin")]
    # Loading the model reads the very files the digest covers.
    loaded = maybe_load_model(model_path)
    assert [numpy_helper.to_array(t).tobytes() for t in loaded.graph.initializer] == [b"B" * 16, b"A" * 16, b"B" * 16]

    copy = copy_model_files(model_path, tmp_path / "copy")
    assert copy == tmp_path / "copy" / "m.onnx"
    assert listing(copy.parent) == ["m.onnx", "weights"]
    assert listing(copy.parent / "weights") == ["a.bin", "b.bin"]
    assert model_md5(copy, b"salt") == model_md5(str(copy), b"salt") == expected


@pytest.mark.parametrize("place", EXTERNAL_PLACES)
def test_copy_follows_external_data_in_every_place_a_model_keeps_tensors(tmp_path, place):
    model = EXTERNAL_PLACES[place]()
    assert has_external_data(model)
    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    onnx.save(model, tmp_path / "m.onnx")
    copy = copy_model_files(tmp_path / "m.onnx", tmp_path / "copy")
    assert (copy.parent / "w.bin").read_bytes() == b"W" * 16
    assert model_md5(copy) == model_md5(tmp_path / "m.onnx") == md5((tmp_path / "m.onnx").read_bytes(), b"W" * 16)


def test_model_with_its_tensors_inside_has_no_external_data():
    model = identity_model([numpy_helper.from_array(np.zeros(4, np.float32), "w")])
    assert not has_external_data(model)
    assert [tensor.name for tensor in model_tensors(model)] == ["w"]


def test_locations_naming_one_file_count_it_once_and_the_copy_keeps_them(tmp_path):
    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    (tmp_path / "alias.bin").symlink_to("w.bin")
    model = identity_model(
        [external_tensor("w1", "w.bin"), external_tensor("w2", "./w.bin"), external_tensor("w3", "alias.bin")]
    )
    onnx.save(model, tmp_path / "m.onnx")
    assert external_data_files(tmp_path / "m.onnx") == [str(tmp_path.resolve() / "w.bin")]
    copy = copy_model_files(tmp_path / "m.onnx", tmp_path / "copy")
    assert os.readlink(copy.parent / "alias.bin") == "w.bin"
    assert model_md5(copy) == model_md5(tmp_path / "m.onnx") == md5((tmp_path / "m.onnx").read_bytes(), b"W" * 16)


def _outside(directory: Path):
    (directory.parent / "outside.bin").write_bytes(b"secret")
    return "../outside.bin"


def _absolute(directory: Path):
    (directory.parent / "outside.bin").write_bytes(b"secret")
    return str(directory.parent / "outside.bin")


def _link_out(directory: Path):
    (directory.parent / "outside.bin").write_bytes(b"secret")
    (directory / "link.bin").symlink_to(directory.parent / "outside.bin")
    return "link.bin"


def _no_location(directory: Path):
    return ""


def _missing(directory: Path):
    return "gone.bin"


def _fifo(directory: Path):
    os.mkfifo(directory / "w.bin")  # nobody writes to it
    return "w.bin"


def _directory(directory: Path):
    (directory / "w.bin").mkdir()
    return "w.bin"


@pytest.mark.parametrize(
    "make, error, text",
    [
        (_outside, ValueError, "location '../outside.bin' of tensor 'w' is not a file inside the model directory"),
        (_absolute, ValueError, "of tensor 'w' is not a file inside the model directory"),
        (_link_out, ValueError, "location 'link.bin' of tensor 'w' is not a file inside the model directory"),
        (_no_location, ValueError, "Tensor 'w' refers to external data without a location"),
        (_missing, FileNotFoundError, "gone.bin"),
        (_fifo, ValueError, "w.bin' is a FIFO, not a regular file"),
        (_directory, ValueError, "w.bin' is a directory, not a regular file"),
    ],
    ids=["outside", "absolute", "link-out", "no-location", "missing", "fifo", "directory"],
)
def test_digest_copy_and_load_refuse_the_same_data_files_alike(tmp_path, make, error, text):
    directory = tmp_path / "model"
    directory.mkdir()
    model_path = directory / "m.onnx"
    onnx.save(identity_model([external_tensor("w", make(directory))]), model_path)
    readers = (model_md5, checked_model_md5, lambda path: copy_model_files(path, tmp_path / "copy"), maybe_load_model)
    refusals = []
    for read in readers:
        with pytest.raises(error) as refused:
            within(20, read, model_path)
        refusals.append(str(refused.value))
        if error is FileNotFoundError:
            # Said to be the model's data: the caller gave the model file, not this one.
            assert f"The file holds external data of the model file {str(model_path)!r}" in refused.value.__notes__
    assert refusals == [refusals[0]] * len(readers)
    assert text in refusals[0]


def test_copy_without_sendfile_reads_and_writes(two_file_model, tmp_path, monkeypatch):
    def no_sendfile(*args):
        raise OSError(22, "Invalid argument")

    expected = model_md5(two_file_model)
    monkeypatch.setattr(os, "sendfile", no_sendfile)
    assert model_md5(copy_model_files(two_file_model, tmp_path / "copy")) == expected


def _model_with_external_data(directory, location):
    import onnx
    from onnx import numpy_helper

    weights = numpy_helper.from_array(np.arange(4096, dtype=np.float32), "w")
    node = helper.make_node("Add", ["x", "w"], ["y"])
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4096])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4096])], [weights],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    path = directory / "model.onnx"
    onnx.save_model(model, str(path), save_as_external_data=True, location=location, size_threshold=0)
    return path


@pytest.mark.parametrize("location", ["weights.bin", "data/weights.bin"])
def test_copy_model_files_copies_the_model_with_its_external_data(tmp_path, location):
    from morvane.utils.cache_keys import model_md5

    source = tmp_path / "source"
    (source / "data").mkdir(parents=True)
    path = _model_with_external_data(source, location)
    (source / "unrelated.bin").write_bytes(b"not referred to")
    copy = copy_model_files(path, tmp_path / "copy")
    assert copy == tmp_path / "copy" / "model.onnx"
    assert (tmp_path / "copy" / location).read_bytes() == (source / location).read_bytes()
    assert not (tmp_path / "copy" / "unrelated.bin").exists()
    assert model_md5(str(copy)) == model_md5(str(path))
    # The copy stays as it was when the original's data changes.
    (source / location).write_bytes(b"\0" * (source / location).stat().st_size)
    assert model_md5(str(copy)) != model_md5(str(path))


def test_copy_model_files_refuses_data_outside_the_model_directory(tmp_path):
    import onnx

    source = tmp_path / "models" / "m"
    source.mkdir(parents=True)
    path = _model_with_external_data(source, "weights.bin")
    (source / "weights.bin").rename(source.parent / "outside.bin")
    model = onnx.load(str(path), load_external_data=False)
    model.graph.initializer[0].external_data[0].value = "../outside.bin"
    path.write_bytes(model.SerializeToString())
    # As the digest refuses it: the copy never holds less than the digest covers.
    with pytest.raises(ValueError, match="'../outside.bin' of tensor 'w' is not a file inside the model directory"):
        copy_model_files(path, tmp_path / "copy")
    assert sorted(p.name for p in (tmp_path / "copy").rglob("*")) == ["model.onnx"]

import enum
import errno
import hashlib
import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import onnx
import onnxruntime
import pytest
import torch
from google.protobuf.message import EncodeError
from onnx import TensorProto, helper, numpy_helper

from support.deadline import within
from support.model_zoo import EXTERNAL_PLACES, external_tensor, identity_model, overlong_encoding
from support.odd_paths import ODD_PATHS, odd_path
from support.threads import run_in_threads
from morvane import _core
from morvane.utils import _digest, cache_keys, model_files
from morvane.utils import onnx as onnx_utils
from morvane.utils._digest import checked_model_md5
from morvane.utils.cache_entry import CheckedPath
from morvane.utils.cache_keys import glue_salt, is_serializable, model_cache_dir, model_md5
from morvane.utils.onnx import _check_model_path
from morvane.utils.common import TensorInfo
from morvane.utils.cache_root import cache_root
from support.cache_root import use_cache_root


def md5(*parts: bytes) -> str:
    return hashlib.md5(b"".join(parts)).hexdigest()


def salt_of(chunks) -> bytes:
    """The salt of a chunk list as JSON-encoded and hashed."""
    return hashlib.md5(json.dumps(chunks).encode("utf-8")).hexdigest().encode("utf-8")


def test_exports():
    assert cache_keys.__all__ == ["model_md5", "model_cache_dir", "is_serializable", "glue_salt"]


# Model hash of files


@pytest.mark.parametrize(
    "size",
    sorted({0, 4095, 4096, 4097, 8192, _core.MD5_READ_SIZE - 1, _core.MD5_READ_SIZE, _core.MD5_READ_SIZE + 1, 2 * _core.MD5_READ_SIZE}),
)
def test_file_digest_matches_hashlib(tmp_path, size):
    content = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    path = tmp_path / "blob.bin"
    path.write_bytes(content)
    assert model_md5(path) == md5(content)
    assert model_md5(str(path), b"abc") == md5(content, b"abc")


def test_path_forms_give_same_digest(tmp_path, monkeypatch):
    model = identity_model()
    onnx.save(model, tmp_path / "m.onnx")
    os.symlink(tmp_path / "m.onnx", tmp_path / "link.onnx")
    monkeypatch.chdir(tmp_path)
    expected = md5(model.SerializeToString())
    for path in (Path("m.onnx"), "m.onnx", str(tmp_path / "m.onnx"), tmp_path / "link.onnx", str(tmp_path / "link.onnx")):
        assert model_md5(path) == expected
    assert model_md5(model) == expected


@pytest.mark.parametrize(
    "salt, suffix",
    [(None, b""), (b"", b""), (b"abc", b"abc"), (bytearray(b"abc"), b"abc"), (memoryview(b"xyz"), b"xyz")],
)
def test_salt_follows_model_bytes(tmp_path, salt, suffix):
    model = identity_model()
    path = tmp_path / "m.onnx"
    onnx.save(model, path)
    expected = md5(model.SerializeToString(), suffix)
    assert model_md5(path, salt) == expected
    assert model_md5(model, salt=salt) == expected


@pytest.mark.parametrize("salt", ["text", 5])
def test_non_bytes_salt_refused(tmp_path, salt):
    (tmp_path / "m.bin").write_bytes(b"m")
    for model in (tmp_path / "m.bin", identity_model()):
        with pytest.raises(TypeError):
            model_md5(model, salt)


@pytest.mark.parametrize("model", [b"\x08\x07", {"model": 1}, None])
def test_unexpected_model_type(model, monkeypatch):
    monkeypatch.setattr(_digest, "_core", None)  # no file may be touched
    with pytest.raises(TypeError) as error:
        model_md5(model, "not examined")
    assert str(error.value) == f"Got unexpected model type ({type(model)})"


@pytest.mark.parametrize("digest", [model_md5, model_cache_dir], ids=["model_md5", "model_cache_dir"])
def test_file_errors_propagate(tmp_path, digest):
    with pytest.raises(FileNotFoundError) as missing:
        digest(tmp_path / "missing.onnx")
    assert missing.value.filename == str(tmp_path / "missing.onnx")
    # A directory is the error of opening it, as for any file; the checked digest refuses it as the backends do.
    for form in (str, Path):
        with pytest.raises(IsADirectoryError) as directory:
            digest(form(tmp_path))
        assert (directory.value.errno, directory.value.filename) == (errno.EISDIR, str(tmp_path))
    with pytest.raises(ValueError, match="is a directory, not an ONNX model file"):
        checked_model_md5(tmp_path)


def test_undecodable_path(tmp_path):
    path = os.path.join(str(tmp_path), "model\udcff.onnx")  # a name that is not UTF-8
    with open(path, "wb") as file:
        file.write(b"model")
    assert model_md5(path) == hashlib.md5(b"model").hexdigest()
    os.remove(path)
    with pytest.raises(FileNotFoundError) as missing:
        model_md5(path)
    assert missing.value.filename == path


@pytest.mark.filterwarnings("ignore:The onnxtxt format is experimental")
@pytest.mark.parametrize("suffix", [".onnx", ".textproto", ".json", ".onnxtxt"])
def test_non_model_file_mentioning_location(tmp_path, suffix):
    # Only the file's own bytes count for a file that holds no model.
    path = tmp_path / f"notes{suffix}"
    path.write_bytes(b"\xff\xff location of the weights")
    assert model_md5(path) == md5(path.read_bytes())


def _make_fifo(path: Path) -> None:
    os.mkfifo(path)  # nobody writes to it: a plain open for reading waits for ever


def _make_endless_device(path: Path) -> None:
    path.symlink_to("/dev/zero")


def _make_directory(path: Path) -> None:
    path.mkdir()


NOT_REGULAR_MODEL_PATHS = [
    pytest.param(_make_fifo, "a FIFO", id="fifo"),
    pytest.param(_make_endless_device, "a character device", id="symlink-to-dev-zero"),
]
FILE_DIGESTS = [
    pytest.param(model_md5, id="model_md5"),
    pytest.param(model_cache_dir, id="model_cache_dir"),
    pytest.param(checked_model_md5, id="checked_model_md5"),
]


def _refusal(call, *args) -> tuple[type, str] | None:
    try:
        call(*args)
    except (OSError, ValueError) as error:
        return type(error), str(error)
    return None


# A directory is refused so by the checked digest only: for the others it is the error of opening it.
@pytest.mark.parametrize(
    "digest, make, kind",
    [
        *[pytest.param(digest.values[0], *path.values, id=f"{digest.id}-{path.id}")
          for digest in FILE_DIGESTS for path in NOT_REGULAR_MODEL_PATHS],
        pytest.param(checked_model_md5, _make_directory, "a directory", id="checked_model_md5-directory"),
    ],
)
@pytest.mark.parametrize("form", [str, Path], ids=["str", "Path"])
def test_model_path_that_names_no_regular_file_is_refused_never_waited_on(tmp_path, digest, make, kind, form):
    path = tmp_path / "model.onnx"
    make(path)
    with pytest.raises(ValueError) as refused:
        within(20, digest, form(path))
    assert str(refused.value) == f"Model path {str(path)!r} is {kind}, not an ONNX model file"
    # As the backends refuse it.
    assert _refusal(_check_model_path, form(path)) == (ValueError, str(refused.value))


# Files the path check refuses, bar a FIFO (whose watcher may see the digest's open), and files it takes.
def _cut_short(path: Path) -> None:
    path.write_bytes(identity_model().SerializeToString()[:-3])


def _no_graph(path: Path) -> None:
    path.write_bytes(onnx.ModelProto(ir_version=8).SerializeToString())


def _trailing_zero(path: Path) -> None:
    path.write_bytes(identity_model().SerializeToString() + b"\0")


def _empty_text_form(path: Path) -> None:
    path.with_suffix(".json").write_bytes(b"")


def _model(path: Path) -> None:
    onnx.save(identity_model(), path)


def _text_form(path: Path) -> None:
    onnx.save(identity_model(), path.with_suffix(".json"))


def _model_with_external_data(path: Path) -> None:
    (path.parent / "w.bin").write_bytes(b"W" * 16)
    onnx.save(identity_model([external_tensor("w", "w.bin")]), path)


@pytest.mark.parametrize(
    "make",
    [_cut_short, _no_graph, _trailing_zero, _empty_text_form, _model, _text_form, _model_with_external_data],
)
def test_checked_digest_judges_a_file_as_the_path_check_does(tmp_path, make):
    path = tmp_path / "model.onnx"
    make(path)
    if not path.exists():
        path = path.with_suffix(".json")
    check = _refusal(_check_model_path, str(path))
    if check is None:
        assert checked_model_md5(path, b"salt") == model_md5(path, b"salt")
    else:
        assert _refusal(checked_model_md5, path, b"salt") == check


@pytest.mark.parametrize("kind, error, text", [odd for odd in ODD_PATHS if odd.id != "fifo"])
def test_checked_digest_refuses_what_is_no_model_file(tmp_path, kind, error, text):
    with odd_path(kind, tmp_path) as path:
        refusal = _refusal(checked_model_md5, path)
        assert refusal == _refusal(_check_model_path, path)
    assert refusal[0] is error and text in refusal[1]


class _CountingMd5:
    """The native digest, with a record of the files it is fed."""

    fed: list = []

    def __init__(self):
        self._md5 = _core.Md5()

    def update_model_file(self, path):
        self.fed.append(("update_model_file", path))
        return self._md5.update_model_file(path)

    def update_file(self, path):
        self.fed.append(("update_file", path))
        return self._md5.update_file(path)

    def update(self, data):
        self._md5.update(data)

    def hexdigest(self):
        return self._md5.hexdigest()


def test_checked_digest_reads_the_file_once(tmp_path, monkeypatch, no_parse):
    path = tmp_path / "model.onnx"
    onnx.save(identity_model([numpy_helper.from_array(np.arange(64, dtype=np.float32), "w")]), path)
    expected = model_md5(path, b"salt")

    def no_second_walk(name):
        raise AssertionError("the file was walked again for the path check")

    native = SimpleNamespace(Md5=_CountingMd5, NotRegularFileError=_core.NotRegularFileError)
    monkeypatch.setattr(_digest, "_core", native)
    monkeypatch.setattr(onnx_utils._core, "onnx_file_problem", no_second_walk)
    monkeypatch.setattr(_CountingMd5, "fed", [])
    assert checked_model_md5(path, b"salt") == expected
    assert _CountingMd5.fed == [("update_model_file", str(path))]


def test_checked_digest_trusts_the_file_of_a_current_entry(tmp_path):
    path = tmp_path / "model.onnx"
    path.write_bytes(b"")
    with pytest.raises(ValueError, match="is not an ONNX model: it is empty"):
        checked_model_md5(path)
    assert checked_model_md5(CheckedPath(path)) == model_md5(path) == md5(b"")


# Model hash with external data


@pytest.fixture
def no_parse(monkeypatch):
    """Fails any attempt to parse a model file."""

    def refuse(*args, **kwargs):
        raise AssertionError("the model file was parsed")

    monkeypatch.setattr(onnx, "load", refuse)
    monkeypatch.setattr(onnx, "load_model_from_string", refuse)


@pytest.mark.parametrize("name", ["location_head", "relocation", "location"])
def test_names_mentioning_location_cost_no_parse(tmp_path, no_parse, name):
    node = helper.make_node("Identity", ["x"], ["y"], name=name, doc_string="location of the head")
    model = identity_model([numpy_helper.from_array(np.zeros(4, np.float32), name)], nodes=[node])
    path = tmp_path / "m.onnx"
    onnx.save(model, path)
    assert model_md5(path) == md5(path.read_bytes())


def model_with_reference_at(tmp_path, offset):
    """A model file whose external-data key starts ``offset`` bytes into the file."""
    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    key = b"\x0a\x08location"
    padding = offset
    for _ in range(4):  # the length prefixes grow with the padding: settle it
        model = identity_model(
            [numpy_helper.from_array(np.zeros(padding, np.uint8), "pad"), external_tensor("w", "w.bin")]
        )
        found = model.SerializeToString().find(key)
        if found == offset:
            break
        padding += offset - found
    assert found == offset
    path = tmp_path / "m.onnx"
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("before_boundary", [10, 9, 5, 1, 0])
def test_reference_straddling_read_boundary(tmp_path, before_boundary):
    path = model_with_reference_at(tmp_path, _core.MD5_READ_SIZE - before_boundary)
    assert model_md5(path) == md5(path.read_bytes(), b"W" * 16)



@pytest.fixture
def external_model(tmp_path):
    """A model whose tensors refer to two data files, one of them twice."""
    (tmp_path / "a.bin").write_bytes(b"A" * 16)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.bin").write_bytes(b"B" * 16)
    model = identity_model(
        [external_tensor("w1", "sub/b.bin"), external_tensor("w2", "a.bin"), external_tensor("w3", "sub/b.bin")]
    )
    path = tmp_path / "m.onnx"
    onnx.save(model, path)
    return path


def test_external_data_enters_digest_in_reference_order(external_model):
    directory = external_model.parent
    model_bytes = external_model.read_bytes()
    expected = md5(model_bytes, b"B" * 16, b"A" * 16, b"salt")
    assert model_md5(external_model, b"salt") == expected
    assert model_md5(str(external_model), b"salt") == expected

    (directory / "a.bin").write_bytes(b"C" * 16)
    assert model_md5(external_model, b"salt") == md5(model_bytes, b"B" * 16, b"C" * 16, b"salt")


def test_path_to_a_linked_model_digests_the_data_beside_its_target(external_model, tmp_path_factory):
    # As ONNX Runtime reads it: a Path is resolved, a str is taken as it is.
    elsewhere = tmp_path_factory.mktemp("links")
    (elsewhere / "m.onnx").symlink_to(external_model)
    (elsewhere / "a.bin").write_bytes(b"L" * 16)
    (elsewhere / "sub").mkdir()
    (elsewhere / "sub" / "b.bin").write_bytes(b"L" * 16)
    model_bytes = external_model.read_bytes()
    assert model_md5(elsewhere / "m.onnx") == md5(model_bytes, b"B" * 16, b"A" * 16)
    assert model_md5(str(elsewhere / "m.onnx")) == md5(model_bytes, b"L" * 16, b"L" * 16)


def test_external_data_of_text_model(tmp_path):
    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    path = tmp_path / "m.textproto"
    onnx.save(identity_model([external_tensor("w", "w.bin")]), path)
    assert model_md5(path) == md5(path.read_bytes(), b"W" * 16)


def test_external_data_of_attributes_subgraphs_and_functions(tmp_path):
    for name in ("const.bin", "branch.bin", "fn.bin"):
        (tmp_path / name).write_bytes(name.encode())
    branch = helper.make_graph(
        [helper.make_node("Identity", ["bw"], ["out"])],
        "branch",
        [],
        [helper.make_tensor_value_info("out", TensorProto.UINT8, [16])],
        initializer=[external_tensor("bw", "branch.bin")],
    )
    nodes = [
        helper.make_node("Constant", [], ["c"], value=external_tensor("c", "const.bin")),
        helper.make_node("If", ["cond"], ["y"], then_branch=branch, else_branch=branch),
    ]
    model = identity_model(nodes=nodes)
    function = onnx.FunctionProto(name="F", domain="local", output=["o"])
    function.node.append(helper.make_node("Constant", [], ["o"], value=external_tensor("fc", "fn.bin")))
    model.functions.append(function)
    path = tmp_path / "m.onnx"
    onnx.save(model, path)
    assert model_md5(path) == md5(path.read_bytes(), b"const.bin", b"branch.bin", b"fn.bin")


def test_missing_external_data_file(tmp_path):
    onnx.save(identity_model([external_tensor("w", "gone.bin")]), tmp_path / "m.onnx")
    with pytest.raises(FileNotFoundError):
        model_md5(tmp_path / "m.onnx")


@pytest.mark.parametrize("location", ["/etc/hostname", "../outside.bin", "escape/outside.bin", "link.bin", ".", ""])
def test_external_data_outside_model_directory_refused(tmp_path, location):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"secret")
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    os.symlink(tmp_path, model_dir / "escape")
    os.symlink(outside, model_dir / "link.bin")
    onnx.save(identity_model([external_tensor("w", location)]), model_dir / "m.onnx")
    with pytest.raises(ValueError, match="'w'"):
        model_md5(model_dir / "m.onnx")


def test_external_data_location_may_wind_inside(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "w.bin").write_bytes(b"W")
    onnx.save(identity_model([external_tensor("w", "sub/../w.bin", b"W")]), tmp_path / "m.onnx")
    assert model_md5(tmp_path / "m.onnx") == md5((tmp_path / "m.onnx").read_bytes(), b"W")


def test_spilled_model_digest_follows_its_data(tmp_path):
    model = identity_model([numpy_helper.from_array(np.arange(1024, dtype=np.float32), "w")])
    path = tmp_path / "m.onnx"
    onnx.save_model(model, str(path), save_as_external_data=True, location="m.data")
    before = model_md5(path)
    data = bytearray((tmp_path / "m.data").read_bytes())
    data[-1] ^= 1
    (tmp_path / "m.data").write_bytes(bytes(data))
    assert model_md5(path) != before


# The same model in other valid encodings: the walk must read them as protobuf does


ENCODINGS = {"overlong-keys": {"keys": 1}, "overlong-lengths-and-values": {"lengths": 1, "values": 2}}


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("place", EXTERNAL_PLACES)
def test_external_data_found_in_any_valid_encoding(tmp_path, place, encoding):
    model = EXTERNAL_PLACES[place]()
    path = tmp_path / "m.onnx"
    path.write_bytes(overlong_encoding(model, **ENCODINGS[encoding]))
    assert b"\x0a\x08location" not in path.read_bytes()
    assert onnx.load(path, load_external_data=False) == model  # protobuf reads the same model

    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    assert model_md5(path, b"salt") == md5(path.read_bytes(), b"W" * 16, b"salt")
    (tmp_path / "w.bin").write_bytes(b"V" * 16)
    assert model_md5(path, b"salt") == md5(path.read_bytes(), b"V" * 16, b"salt")


def test_digests_on_threads_at_once_match_one_after_another(tmp_path):
    # Files with and without external data, large enough that the native walks overlap.
    paths = []
    for i, make in enumerate(EXTERNAL_PLACES.values()):
        directory = tmp_path / str(i)
        directory.mkdir()
        (directory / "w.bin").write_bytes(bytes([i]) * 16)
        model = make()
        model.graph.initializer.append(numpy_helper.from_array(np.full(1 << 20, i, np.float32), "pad"))
        paths.append(directory / "m.onnx")
        paths[-1].write_bytes(overlong_encoding(model, keys=i % 2))
        paths.append(directory / "plain.onnx")
        onnx.save(identity_model([model.graph.initializer[-1]]), paths[-1])
    expected = [model_md5(path, b"salt") for path in paths]
    assert len(set(expected)) == len(paths)
    for _ in range(3):
        assert run_in_threads(lambda path: model_md5(path, b"salt"), [(path,) for path in paths]) == expected
    for i, path in enumerate(paths):
        data = path.read_bytes() + (bytes([i // 2]) * 16 if path.name == "m.onnx" else b"")
        assert expected[i] == md5(data, b"salt")


def test_data_location_read_from_the_low_32_bits(tmp_path):
    # Protobuf takes the enum from the low 32 bits of its varint.
    tensor = external_tensor("w", "w.bin")
    tensor.ClearField("data_location")
    encoded = tensor.SerializeToString() + b"\x70" + _digest._varint(1 << 40 | TensorProto.EXTERNAL)
    initializer = b"\x2a" + _digest._varint(len(encoded)) + encoded
    path = tmp_path / "m.onnx"
    # A second graph field, merged into the first by protobuf.
    path.write_bytes(identity_model().SerializeToString() + b"\x3a" + _digest._varint(len(initializer)) + initializer)
    assert onnx.load(path, load_external_data=False).graph.initializer[0].data_location == TensorProto.EXTERNAL
    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    assert model_md5(path) == md5(path.read_bytes(), b"W" * 16)


@pytest.mark.parametrize(
    "suffix, escape",
    [
        (".json", lambda text: text.replace('"location"', '"\\u006cocation"').replace('_location"', '_\\u006cocation"')),
        (".onnxjson", lambda text: text.replace('"location"', '"loc\\u0061tion"').replace('"data_location"', '"dataLocation"')),
        (".textproto", lambda text: text.replace('"location"', '"\\154ocation"')),
    ],
    ids=["json-escapes", "json-field-name", "textproto-escape"],
)
def test_external_data_of_text_forms_with_escapes(tmp_path, suffix, escape):
    model = identity_model([external_tensor("w", "w.bin")])
    path = tmp_path / f"m{suffix}"
    onnx.save(model, path)
    text = path.read_text()
    path.write_text(escape(text))
    assert path.read_text() != text and (suffix == ".textproto" or "location" not in path.read_text())
    assert onnx.load(path, load_external_data=False) == model

    (tmp_path / "w.bin").write_bytes(b"W" * 16)
    assert model_md5(path) == md5(path.read_bytes(), b"W" * 16)


def _model_holding_bytes_of_an_external_tensor():
    # The bytes of an external tensor, where no tensor is: documentation,
    # metadata, an unknown field, and the training information and function
    # attribute defaults, whose tensors no loader follows.
    tensor = external_tensor("w", "w.bin").SerializeToString()
    model = identity_model()
    model.doc_string = tensor.decode("latin-1")
    model.metadata_props.add(key="location", value="w.bin")
    model.graph.doc_string = model.doc_string
    training = model.training_info.add()
    training.initialization.initializer.append(external_tensor("t", "w.bin"))
    function = onnx.FunctionProto(name="F", domain="local", output=["o"])
    function.attribute_proto.add(name="a", type=onnx.AttributeProto.TENSOR, t=external_tensor("f", "w.bin"))
    model.functions.append(function)
    return model.SerializeToString() + b"\xc2\x3e" + bytes([len(tensor)]) + tensor  # field 1000


def test_external_data_lookalikes_cost_no_parse(tmp_path, no_parse):
    path = tmp_path / "m.onnx"
    path.write_bytes(_model_holding_bytes_of_an_external_tensor())
    assert model_md5(path) == md5(path.read_bytes())


LIGHT_MODELS = sorted((Path(onnx.__file__).parent / "backend/test/data/light").glob("*.onnx"))


@pytest.mark.parametrize("path", LIGHT_MODELS, ids=lambda path: path.stem)
def test_real_model_files_keep_the_digest_of_their_bytes(path, no_parse):
    assert model_md5(path, b"salt") == md5(path.read_bytes(), b"salt")


# A model file without external data: its digest is that of its bytes, then the salt.
PINNED_MODEL = bytes.fromhex(
    "080812086c6f636174696f6e3a480a0e0a01780a017712017922034164641201672a11080210014201774a080000c03f000000c05a0f"
    "0a0178120a0a08080112040a020802620f0a0179120a0a08080112040a02080242040a001011"
)


def test_digest_of_a_model_file_without_external_data_is_pinned(tmp_path, no_parse):
    path = tmp_path / "m.onnx"
    path.write_bytes(PINNED_MODEL)
    assert model_md5(path) == "ae9f82488693db06eaabe40e7dac15e0"
    assert model_md5(path, b"0123456789abcdef0123456789abcdef") == "980b6c21e11556c2457bcfcc0d1512fb"


@pytest.mark.parametrize(
    "data, error",
    [
        (PINNED_MODEL[:-3], "the data ends inside a field at byte 89"),
        (PINNED_MODEL + b"\x3a\x7f", "the data ends inside a message at byte 94"),
        (b"\x0f" + PINNED_MODEL, "invalid wire type at byte 1"),
        (b"not a model\n" * 100, "invalid wire type at byte 1"),
    ],
    ids=["cut-short", "length-past-the-file-end", "bad-wire-type", "not-a-model"],
)
def test_file_that_is_no_protobuf_encoding(tmp_path, data, error):
    path = tmp_path / "m.onnx"
    path.write_bytes(data)
    md5_state = _core.Md5()
    assert md5_state.update_model_file(path).error == error
    assert md5_state.hexdigest() == md5(data)
    # onnx.load refuses it too: only its own bytes count.
    with pytest.raises(onnx_utils._NOT_A_MODEL_ERRORS):
        onnx.load(path)
    assert model_md5(path) == md5(data)


# Model hash of in-memory models too large to serialise


def test_model_over_limit_takes_large_path(monkeypatch):
    # Protobuf serializes a model whose messages are each at most the limit long.
    model = large_model()
    graph_size = len(model.graph.SerializeToString())
    monkeypatch.setattr(_digest, "_MAX_SUBMESSAGE_SIZE", graph_size)
    assert model_md5(model) == md5(model.SerializeToString())
    monkeypatch.setattr(_digest, "_MAX_SUBMESSAGE_SIZE", graph_size - 1)
    assert model_md5(model) != md5(model.SerializeToString())



@pytest.fixture
def size_limit(monkeypatch):
    """Models over 1000 bytes fail to serialise, like protobuf's 2 GB limit."""
    original = onnx.ModelProto.SerializeToString

    def install(error):
        monkeypatch.setattr(_digest, "_MAX_SUBMESSAGE_SIZE", 1000)

        def serialize(self, **kwargs):
            if self.ByteSize() > 1000:
                raise error("Message too large")
            return original(self, **kwargs)

        monkeypatch.setattr(onnx.ModelProto, "SerializeToString", serialize)

    return install


def large_model():
    big = numpy_helper.from_array(np.arange(512, dtype=np.float32), "big")
    typed = helper.make_tensor("typed", TensorProto.FLOAT, [300], np.arange(300, dtype=np.float32))
    strings = helper.make_tensor("strings", TensorProto.STRING, [2], [b"a" * 300, b"b"])
    branch = helper.make_graph(
        [helper.make_node("Identity", ["sub"], ["out"])],
        "branch",
        [],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [300])],
        initializer=[numpy_helper.from_array(np.zeros(300, dtype=np.float32), "sub")],
    )
    nodes = [
        helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.ones(300, np.float32), "c")),
        helper.make_node("If", ["cond"], ["y"], then_branch=branch, else_branch=branch),
    ]
    return identity_model([big, typed, strings], nodes=nodes)


def edit_raw(model):
    array = numpy_helper.to_array(model.graph.initializer[0]).copy()
    array[7] += 1
    model.graph.initializer[0].CopyFrom(numpy_helper.from_array(array, "big"))


def edit_typed(model):
    model.graph.initializer[1].float_data[5] = -1.0


def edit_strings(model):
    model.graph.initializer[2].string_data[1] = b"c"


def edit_attribute(model):
    model.graph.node[0].attribute[0].t.raw_data = np.full(300, 2, np.float32).tobytes()


def edit_subgraph(model):
    model.graph.node[1].attribute[0].g.initializer[0].raw_data = np.full(300, 3, np.float32).tobytes()


def edit_node(model):
    model.graph.node[1].op_type = "Where"


def edit_name(model):
    model.graph.initializer[0].name = "renamed"


@pytest.mark.parametrize("error", [ValueError, EncodeError])
def test_large_model_digest_is_deterministic(size_limit, error):
    size_limit(error)
    model = large_model()
    assert large_model().ByteSize() > 1000
    digest = model_md5(model, b"salt")
    assert model_md5(large_model(), b"salt") == digest
    assert model_md5(model) != digest
    assert model == large_model()  # the model is left as it was


@pytest.mark.parametrize(
    "edit", [edit_raw, edit_typed, edit_strings, edit_attribute, edit_subgraph, edit_node, edit_name]
)
def test_large_model_digest_follows_every_change(size_limit, edit):
    size_limit(ValueError)
    edited = large_model()
    edit(edited)
    assert edited != large_model()
    assert model_md5(edited) != model_md5(large_model())


# Model hash of in-memory models


def with_unknown_fields(message):
    """The message with an unknown field (number 1000, varint 1) appended."""
    return type(message).FromString(message.SerializeToString() + b"\xc0\x3e\x01")


def rich_model():
    """Subgraphs, functions, training information, sparse and metadata fields."""
    model = large_model()
    model.doc_string = "doc"
    model.metadata_props.add(key="location", value="here")
    sparse = helper.make_sparse_tensor(
        numpy_helper.from_array(np.ones(2, np.float32), "sv"), numpy_helper.from_array(np.array([0, 3]), "si"), [4]
    )
    model.graph.sparse_initializer.append(sparse)
    model.graph.value_info.append(helper.make_tensor_value_info("c", TensorProto.FLOAT, [300]))
    function = onnx.FunctionProto(name="F", domain="local", input=["a"], output=["o"])
    function.node.append(helper.make_node("Identity", ["a"], ["o"]))
    model.functions.append(function)
    training = model.training_info.add()
    training.initialization.CopyFrom(model.graph.node[1].attribute[0].g)
    training.update_binding.add(key="sub", value="out")
    return model


def big_tensor_model():
    """A tensor large enough to have its data read on its own, with fields on both sides of it."""
    big = numpy_helper.from_array(np.arange(_digest._STREAMED_TENSOR_ITEMS, dtype=np.uint8), "big")
    big.doc_string = "after the data"
    big.metadata_props.add(key="k", value="v")
    return identity_model([big, numpy_helper.from_array(np.ones(3, np.float32), "small")])


def unknown_in_graph():
    model = rich_model()
    model.graph.CopyFrom(with_unknown_fields(model.graph))
    return model


@pytest.mark.parametrize(
    "make",
    [identity_model, large_model, rich_model, big_tensor_model, lambda: with_unknown_fields(rich_model()), unknown_in_graph]
    + [lambda path=path: onnx.load(path) for path in LIGHT_MODELS],
    ids=["identity", "large", "rich", "big-tensor", "unknown-in-model", "unknown-in-graph"]
    + [path.stem for path in LIGHT_MODELS],
)
def test_model_proto_digest_is_that_of_its_serialization(make):
    model = make()
    assert model_md5(model, b"salt") == md5(model.SerializeToString(), b"salt")


def test_hub_model_digest_is_that_of_its_serialization():
    try:
        from huggingface_hub import hf_hub_download

        path = hf_hub_download("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx")
    except Exception as error:
        pytest.skip(f"model hub unreachable: {error}")
    model = onnx.load(path)
    assert model_md5(model) == md5(model.SerializeToString())
    assert model_md5(path) == md5(Path(path).read_bytes())


# Salt


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


def test_glue_salt_of_encodable_arguments_is_their_json():
    args = (None, True, 1, 2.5, "text", [1, "a"], (2, 3), {"k": [1, 2], "n": None})
    assert glue_salt(*args) == salt_of(list(args))
    assert glue_salt() == hashlib.md5(b"[]").hexdigest().encode()
    assert len(glue_salt()) == 32
    assert glue_salt(1, 2) != glue_salt(2, 1)
    assert glue_salt({"a": 1, "b": 2}) != glue_salt({"b": 2, "a": 1})
    with pytest.raises(TypeError):
        glue_salt(key=1)


@pytest.mark.parametrize(
    "args, equivalent",
    [
        (({"x": np.zeros((1, 3))},), ("x", (1, 3))),
        (({"x": np.zeros((1, 3))},), ("x", [1, 3])),
        (({"x": np.zeros((1, 3)), "y": torch.zeros(2, 2)},), ("x", [1, 3], "y", [2, 2])),
        ((Color.RED,), ("Color.RED",)),
        ((Level.HIGH,), (3,)),
    ],
    ids=["map-tuple", "map-list", "map-torch", "enum", "int-enum"],
)
def test_glue_salt_cases_kept(args, equivalent):
    assert glue_salt(*args) == glue_salt(*equivalent)


@pytest.mark.parametrize(
    "args, chunks",
    [
        # each of these added nothing before
        ((np.zeros((1, 3)),), [[1, 3]]),
        ((torch.zeros(2, 5),), [[2, 5]]),
        ((onnxruntime.OrtValue.ortvalue_from_numpy(np.zeros((4, 1), np.float32)),), [[4, 1]]),
        (([np.zeros(2), 7],), [[[2], 7]]),
        (({"x": onnxruntime.OrtValue.ortvalue_from_numpy(np.zeros(3, np.float32))},), ["x", [3]]),
        # the value 5 was dropped once a value of the map could not be encoded
        (({"x": np.zeros((1, 3)), "n": 5},), ["x", [1, 3], "n", 5]),
        # an Enum key made the encoding fail
        (({Color.RED: np.zeros(1)},), ["Color.RED", [1]]),
        (([Color.RED, np.float32(0.5), np.dtype("float16"), b"\x01\x02"],), [["Color.RED", 0.5, "float16", "0102"]]),
    ],
    ids=["array", "tensor", "ortvalue", "list", "map-ortvalue", "map-value", "enum-key", "mixed-list"],
)
def test_glue_salt_counts_what_was_dropped(args, chunks):
    assert glue_salt(*args) == salt_of(chunks)
    assert glue_salt(*args) != glue_salt()


@dataclass
class Settings:
    workspace: int
    shapes: object


class Opaque:
    __slots__ = ("level",)

    def __init__(self, level):
        self.level = level


def test_glue_salt_describes_objects_by_content():
    assert glue_salt(Settings(1, {"x": np.zeros(2)})) == glue_salt(Settings(1, {"x": np.ones(2)}))
    assert glue_salt(Settings(1, None)) != glue_salt(Settings(2, None))
    assert glue_salt(Settings(1, np.zeros(2))) != glue_salt(Settings(1, np.zeros(3)))
    assert glue_salt(Opaque(1)) == glue_salt(Opaque(1)) != glue_salt(Opaque(2))
    options = onnxruntime.SessionOptions()
    reference = glue_salt(options)
    assert glue_salt(onnxruntime.SessionOptions()) == reference
    options.intra_op_num_threads = 3
    assert glue_salt(options) != reference
    cyclic = [1]
    cyclic.append(cyclic)
    assert glue_salt(cyclic, np.zeros(1)) == glue_salt([1, "<cycle>"], [1])
    # Protobuf messages by their bytes; records with a shape field by all of it.
    assert glue_salt(onnx.ModelProto(ir_version=3)) != glue_salt(onnx.ModelProto(ir_version=9))
    assert glue_salt(onnx.ModelProto(ir_version=9)) == glue_salt(onnx.ModelProto(ir_version=9))
    assert glue_salt(TensorInfo("x", [1, 3], np.dtype("float16"))) != glue_salt(TensorInfo("y", [1, 3], np.dtype("float32")))


def test_glue_salt_of_settings_seen_before_follows_their_values():
    # Settings that compare equal but encode apart keep their own salts when asked again.
    for args, chunks in [
        ((0.0,), [0.0]),
        ((-0.0,), [-0.0]),
        ((1,), [1]),
        ((True,), [True]),
        ((1.0,), [1.0]),
        (({"x": np.zeros((1, 3))}, {"n": 1}), ["x", [1, 3], {"n": 1}]),
        (({"x": np.zeros((2, 3))}, {"n": 1}), ["x", [2, 3], {"n": 1}]),
        (({"n": 1, "m": 2},), [{"n": 1, "m": 2}]),
        (({"m": 2, "n": 1},), [{"m": 2, "n": 1}]),
        ((Color.RED, Level.HIGH), ["Color.RED", 3]),
    ]:
        for _ in range(2):
            assert glue_salt(*args) == salt_of(chunks), args
    # Mutable settings are read anew on every call.
    shapes = [1, 2]
    first = glue_salt({"shapes": shapes})
    shapes.append(3)
    assert glue_salt({"shapes": shapes}) == salt_of([{"shapes": [1, 2, 3]}]) != first
    options = Settings(1, None)
    first = glue_salt(options)
    options.workspace = 2
    assert glue_salt(options) == glue_salt(Settings(2, None)) != first


class Sprawling:
    """Every property read makes two new objects of the same kind."""

    __slots__ = ()
    left = property(lambda self: Sprawling())
    right = property(lambda self: Sprawling())


def test_glue_salt_walk_is_bounded():
    assert glue_salt(Sprawling()) == glue_salt(Sprawling())


def test_glue_salt_is_the_same_in_every_process():
    code = (
        "import numpy as np; from morvane.utils.cache_keys import glue_salt\n"
        "class Options:\n"
        "    def __init__(self): self.tags = {'fp16', 'int8', 'sparse'}; self.example = np.zeros(2)\n"
        "print(glue_salt(Options(), {'a', 'b', 'c'}, {'x': object()}).decode())"
    )
    salts = {
        subprocess.run(
            [sys.executable, "-c", code],
            env={**os.environ, "PYTHONHASHSEED": seed},
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for seed in ("1", "2")
    }
    assert len(salts) == 1


@pytest.mark.parametrize(
    "obj, expected",
    [
        (None, True),
        (3.5, True),
        ("text", True),
        ([1, "a", None], True),
        (np.zeros(2), False),
        ({1, 2}, False),
        ({(1, 2): 3}, False),
    ],
)
def test_is_serializable(obj, expected):
    assert is_serializable(obj) is expected


def test_is_serializable_circular_list():
    circular = []
    circular.append(circular)
    assert is_serializable(circular) is False


# Cache directory


def test_model_cache_dir(tmp_path, monkeypatch):
    model = identity_model()
    digest = md5(model.SerializeToString())
    root = cache_root()
    assert model_cache_dir(model) == root / digest
    assert model_cache_dir(model, None, None) == model_cache_dir(model, b"", "")
    assert model_cache_dir(model=model, salt=b"s", prefix="trt") == root / f"trt-{md5(model.SerializeToString(), b's')}"
    assert model_cache_dir(model, b"s", "trt") != model_cache_dir(model, b"t", "trt")
    assert model_cache_dir(model, b"s", "trt") != model_cache_dir(model, b"s", "ov")
    assert not root.exists()

    use_cache_root(tmp_path / "elsewhere", monkeypatch)
    assert model_cache_dir(model) == tmp_path / "elsewhere" / digest

    with pytest.raises(TypeError, match="Got unexpected model type"):
        model_cache_dir(b"bytes")


@pytest.mark.parametrize("data_bytes, quick", [(0, True), (16, True), (1 << 16, False)], ids=["one-file", "tiny-data", "64KiB-data"])
def test_a_model_file_is_as_quick_to_digest_as_all_its_files(tmp_path, data_bytes, quick):
    from morvane.utils.model_keys import quick_to_digest

    path = tmp_path / "model.onnx"
    if data_bytes:
        (tmp_path / "w.bin").write_bytes(b"W" * data_bytes)
        onnx.save(identity_model([external_tensor("w", "w.bin", b"W" * data_bytes)]), path)
    else:
        onnx.save(identity_model(), path)
    assert quick_to_digest(path)  # nothing known of its data before its first digest
    model_cache_dir(path)
    assert quick_to_digest(path) is quick and quick_to_digest(str(path)) is quick

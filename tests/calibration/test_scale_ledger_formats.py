import ctypes
import errno
import json
import math
import os
import random
import re
import struct
import tempfile
from fractions import Fraction
from pathlib import Path

import flatbuffers
import numpy as np
import pytest
from onnxruntime.quantization.calibrate import CalibrationMethod, TensorData, TensorsData
from onnxruntime.quantization.CalTableFlatBuffers import KeyValue, TrtTable
from onnxruntime.quantization.quant_utils import write_calibration_table

from morvane.calibration import CalibrationTableTensorrt, scale_ledgers

# The 104-byte buffer of the table {"b": 1e-05, "a": 12.0}.
WORKED_EXAMPLE = b"".join(
    [
        struct.pack("<I", 12), b"\0\0", struct.pack("<3H", 6, 8, 4),
        struct.pack("<iI", 6, 4),
        struct.pack("<3I", 2, 8, 44),
        struct.pack("<iII", -32, 8, 16),
        struct.pack("<I", 5), b"1e-05\0\0\0",
        struct.pack("<I", 1), b"b\0\0\0",
        struct.pack("<4H", 8, 12, 8, 4),
        struct.pack("<iII", 8, 8, 16),
        struct.pack("<I", 4), b"12.0\0\0\0\0",
        struct.pack("<I", 1), b"a\0\0\0",
    ]
)
EMPTY_BUFFER = struct.pack("<I", 12) + b"\0\0" + struct.pack("<3H", 6, 8, 4) + struct.pack("<iII", 6, 4, 0)


def single(value):
    """The double that a float32 round trip gives."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def foreign_buffer(entries, with_dict=True):
    """Buffer from another writer: entries (key, value) as bytes or None (field left out),
    value added before key, vector in the given order."""
    builder = flatbuffers.Builder(0)
    offsets = []
    for key, value in entries:
        flat_value = builder.CreateString(value) if value is not None else None
        flat_key = builder.CreateString(key) if key is not None else None
        KeyValue.Start(builder)
        if flat_value is not None:
            KeyValue.AddValue(builder, flat_value)
        if flat_key is not None:
            KeyValue.AddKey(builder, flat_key)
        offsets.append(KeyValue.End(builder))
    if with_dict:
        TrtTable.StartDictVector(builder, len(offsets))
        for offset in reversed(offsets):
            builder.PrependUOffsetTRelative(offset)
        vector = builder.EndVector()
    TrtTable.Start(builder)
    if with_dict:
        TrtTable.AddDict(builder, vector)
    builder.Finish(TrtTable.End(builder))
    return bytes(builder.Output())


def read_with_ort_accessors(buffer):
    table = TrtTable.TrtTable.GetRootAs(buffer, 0)
    return [(table.Dict(i).Key(), table.Dict(i).Value()) for i in range(table.DictLength())]


def files_in(directory):
    return sorted(p.name for p in Path(directory).iterdir())


# TensorRT text form


def test_tensorrt_worked_example(tmp_path):
    path = tmp_path / "table.cache"
    CalibrationTableTensorrt({"input": 1.0, "conv1_out": 2.5}).to_file_tensorrt(path)
    content = path.read_bytes()
    assert content == b"TRT-8000-EntropyCalibration2\ninput: 3f800000\nconv1_out: 40200000\n"
    assert len(content) == 65
    assert CalibrationTableTensorrt.from_file_tensorrt(str(path)).table == {"input": 1.0, "conv1_out": 2.5}


@pytest.mark.parametrize(
    "value, code",
    [
        (0.5, "3f000000"),
        (0.1, "3dcccccd"),
        (0.0, "0"),
        (-0.0, "80000000"),
        (3.4028234663852886e38, "7f7fffff"),  # the largest float32
        (1e-30, "da24260"),
        (12, "41400000"),
        (np.float32(2.5), "40200000"),
        (np.float64(1e-5), "3727c5ac"),
    ],
)
def test_tensorrt_codes_and_round_trip(tmp_path, value, code):
    path = tmp_path / "t.cache"
    CalibrationTableTensorrt({"t": value}).to_file_tensorrt(path, header="H")
    assert path.read_text() == f"H\nt: {code}\n"
    back = CalibrationTableTensorrt.from_file_tensorrt(path).table["t"]
    assert type(back) is float
    assert struct.pack("<f", back) == struct.pack("<f", value)


def test_tensorrt_round_trip_of_names(tmp_path):
    # Names with colons (common: "x:0"), spaces anywhere and non-ASCII text read back as written.
    table = {"x:0": 1.0, "a:b:c": 2.5, "é": 0.5, "x ": 3.0, " y": 4.0, "\tz\t": 0.0, "a: b": 1.0, "": 2.5}
    path = tmp_path / "t.cache"
    CalibrationTableTensorrt(table).to_file_tensorrt(path)
    back = CalibrationTableTensorrt.from_file_tensorrt(path).table
    assert back == table
    assert list(back) == list(table)


@pytest.mark.parametrize("header, first_line", [(None, "None"), ("", ""), ("my header", "my header")])
def test_tensorrt_header(tmp_path, header, first_line):
    path = tmp_path / "t.cache"
    CalibrationTableTensorrt({}).to_file_tensorrt(path, header)
    assert path.read_text() == first_line + "\n"
    assert CalibrationTableTensorrt.from_file_tensorrt(path).table == {}


@pytest.mark.parametrize(
    "table, header, error",
    [
        ({"a": 1.0}, b"bytes", TypeError),
        ({"a": 1.0}, 5, TypeError),
        ({"a": 1.0}, "two\nlines", ValueError),
        ({"a": 1.0}, "cr\r", ValueError),
        ({"a": 1.0, "b\nc": 1.0}, "h", ValueError),
        ({"a": 1.0, "b\rc": 1.0}, "h", ValueError),
        ({"a": 1.0, "b": 1e39}, "h", ValueError),
        ({"a": 1.0, "b": [1.0]}, "h", TypeError),
        ({"a": 1.0, "b": "x"}, "h", ValueError),
    ],
)
def test_tensorrt_writer_failure_keeps_existing_file(tmp_path, table, header, error):
    path = tmp_path / "t.cache"
    path.write_bytes(b"good table\n")
    with pytest.raises(error):
        CalibrationTableTensorrt(table).to_file_tensorrt(path, header=header)
    assert path.read_bytes() == b"good table\n"
    assert files_in(tmp_path) == ["t.cache"]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("input: 3f800000\n", {}),  # a data line as first line is the header
        ("h\nx: 3F800000\n", {"x": 1.0}),
        ("h\nx: 03f800000\n", {"x": 1.0}),
        ("h\nx: 3f80_0000\n", {"x": 1.0}),
        ("h\nx:   3f800000   \n", {"x": 1.0}),
        ("h\r\nx: 3f800000\r\ny: 40200000\r\n", {"x": 1.0, "y": 2.5}),
        ("h\rx: 3f800000\r", {"x": 1.0}),
        ("h\n  x : 3f800000\n", {"  x ": 1.0}),
        ("h\n\u00e9 \u540d: 3f800000\n", {"\u00e9 \u540d": 1.0}),
        ("h\na: 3f800000\nb: 0\na: 40200000\n", {"a": 2.5, "b": 0.0}),
    ],
)
def test_tensorrt_reader_accepts(tmp_path, text, expected):
    path = tmp_path / "t.cache"
    path.write_bytes(text.encode())
    table = CalibrationTableTensorrt.from_file_tensorrt(path).table
    assert table == expected
    assert list(table) == list(expected)


@pytest.mark.parametrize(
    "content, error, match",
    [
        (b"", ValueError, "empty"),
        (b"h\nx: 3f800000\n\n", ValueError, "line 3"),
        (b"h\nno colon\n", ValueError, "line 2"),
        (b"h\nx: 0x3f800000\n", ValueError, "line 2"),
        (b"h\nx: -3f800000\n", ValueError, "line 2"),
        (b"h\nx: 1ffffffff\n", ValueError, "larger than 32 bits"),
        (b"h\nx: 3f80 0000\n", ValueError, "line 2"),
        (b"h\nx: 3f800000\ny: 40e0", ValueError, "line 3 ends without a line break"),
        (b"TRT-8000-EntropyCalibration2", ValueError, "line 1 ends without a line break"),
        (b"h\nx: 3f800000\ny: 7fc00000\n", ValueError, "line 3: threshold of 'y' is NaN"),
        (b"h\n\xff\xfe: 0\n", UnicodeDecodeError, None),
    ],
)
def test_tensorrt_reader_errors(tmp_path, content, error, match):
    path = tmp_path / "t.cache"
    path.write_bytes(content)
    with pytest.raises(error, match=match):
        CalibrationTableTensorrt.from_file_tensorrt(path)


def test_tensorrt_reader_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        CalibrationTableTensorrt.from_file_tensorrt(tmp_path / "missing")


# JSON form


@pytest.mark.parametrize(
    "table, text",
    [
        ({}, "{}"),
        ({"conv1": 0.5, "out": 0.00001, "x": 3}, '{"conv1": 0.5, "out": 1e-05, "x": 3}'),
        ({"b": 1e-05, "a": 12.0}, '{"b": 1e-05, "a": 12.0}'),
        ({"é": 0.25}, '{"\\u00e9": 0.25}'),
        ({"i": np.int64(7), "f": np.float32(0.5), "z": 0}, '{"i": 7, "f": 0.5, "z": 0}'),
    ],
)
def test_to_json(table, text):
    assert CalibrationTableTensorrt(table).to_json() == text


def test_to_file_json_writes_exact_text(tmp_path):
    path = tmp_path / "t.json"
    CalibrationTableTensorrt({"conv1": 0.5, "out": 0.00001, "x": 3}).to_file_json(str(path))
    assert path.read_bytes() == b'{"conv1": 0.5, "out": 1e-05, "x": 3}'


@pytest.mark.parametrize(
    "document, expected",
    [
        ("{}", {}),
        ('{"a": 3}', {"a": 3.0}),
        ('{"a": [-3, 2]}', {"a": 3}),
        ('{"a": [1.0, -1]}', {"a": 1.0}),
        ('{"a": [2, -2.5]}', {"a": 2.5}),
        ('{"a": 1, "b": 2, "a": 5}', {"a": 5.0, "b": 2.0}),
    ],
)
def test_from_file_json(tmp_path, document, expected):
    path = tmp_path / "t.json"
    path.write_text(document)
    table = CalibrationTableTensorrt.from_file_json(path).table
    assert table == expected
    assert list(table) == list(expected)
    assert [type(v) for v in table.values()] == [type(v) for v in expected.values()]


def test_json_round_trip(tmp_path):
    table = {"é\"\\\t名": 0.5, "b": 3, "😀": 1e-300, " s ": np.float32(0.1)}
    path = tmp_path / "t.json"
    CalibrationTableTensorrt(table).to_file_json(path)
    assert path.read_bytes().isascii()
    back = CalibrationTableTensorrt.from_file_json(path).table
    assert back == {"é\"\\\t名": 0.5, "b": 3.0, "😀": 1e-300, " s ": float(np.float32(0.1))}
    assert list(back) == list(table)


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_from_file_json_reads_unescaped_text_of_other_writers(tmp_path, encoding):
    path = tmp_path / "t.json"
    path.write_bytes('{"é 名": 0.5}'.encode(encoding))
    assert CalibrationTableTensorrt.from_file_json(path).table == {"é 名": 0.5}


@pytest.mark.parametrize(
    "document, error, message",
    [
        ('{"a": [1, 2, 3]}', ValueError, "Expected length of threshold values list is 2, got 3 instead"),
        ('{"a": []}', ValueError, "Expected length of threshold values list is 2, got 0 instead"),
        ('{"a": "0.5"}', ValueError, "Expected type of threshold is int or float or List, got <class 'str'>"),
        ('{"a": {}}', ValueError, "Expected type of threshold is int or float or List, got <class 'dict'>"),
        (
            '{"a": [1, null]}',
            ValueError,
            "Expected type of threshold values is int or float, got <class 'int'> and <class 'NoneType'> instead",
        ),
        ('{"a": true}', ValueError, "Expected type of threshold is int or float or List, got <class 'bool'>"),
        (
            '{"a": [false, 1]}',
            ValueError,
            "Expected type of threshold values is int or float, got <class 'bool'> and <class 'int'> instead",
        ),
        ('{"a": NaN}', ValueError, "threshold of 'a' is NaN"),
        ('{"ok": 1, "a": [NaN, 1]}', ValueError, "threshold of 'a' is NaN"),
        ('{"a": [1, NaN]}', ValueError, "threshold of 'a' is NaN"),
        ("[1, 2]", ValueError, "Expected a JSON object mapping tensor names to thresholds, got <class 'list'>"),
        ("5", ValueError, "Expected a JSON object mapping tensor names to thresholds, got <class 'int'>"),
        ("null", ValueError, "Expected a JSON object mapping tensor names to thresholds, got <class 'NoneType'>"),
        ("", ValueError, None),
    ],
)
def test_from_file_json_errors(tmp_path, document, error, message):
    path = tmp_path / "t.json"
    path.write_text(document)
    with pytest.raises(error) as info:
        CalibrationTableTensorrt.from_file_json(path)
    if message is not None:
        assert str(info.value) == message


def test_to_file_json_failure_keeps_existing_file(tmp_path):
    path = tmp_path / "t.json"
    path.write_text("{}")
    with pytest.raises(TypeError):
        CalibrationTableTensorrt({"a": object()}).to_file_json(path)
    assert path.read_text() == "{}"
    assert files_in(tmp_path) == ["t.json"]


# FlatBuffers form


@pytest.mark.parametrize("table", [{"b": 1e-05, "a": 12.0}, {"a": 12.0, "b": 1e-05}])
def test_flatbuffers_worked_example(tmp_path, table):
    buffer = CalibrationTableTensorrt(table).to_flatbuffers()
    assert type(buffer) is bytearray
    assert bytes(buffer) == WORKED_EXAMPLE
    path = tmp_path / "t.flatbuffers"
    CalibrationTableTensorrt(table).to_file_flatbuffers(path)
    assert path.read_bytes() == WORKED_EXAMPLE
    back = CalibrationTableTensorrt.from_file_flatbuffers(path).table
    assert list(back.items()) == [("b", 1e-05), ("a", 12.0)]


def test_flatbuffers_empty_table(tmp_path):
    assert bytes(CalibrationTableTensorrt({}).to_flatbuffers()) == EMPTY_BUFFER
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(EMPTY_BUFFER)
    assert CalibrationTableTensorrt.from_file_flatbuffers(path).table == {}


def test_flatbuffers_round_trip_order_and_kinds(tmp_path):
    path = tmp_path / "t.flatbuffers"
    table = CalibrationTableTensorrt({"a": 1, "c": np.float32(0.1), "b": 2.5, "名前": 1e16})
    table.to_file_flatbuffers(path)
    assert table.to_flatbuffers() == table.to_flatbuffers()
    back = CalibrationTableTensorrt.from_file_flatbuffers(str(path)).table
    assert list(back) == ["名前", "c", "b", "a"]
    assert back == {"名前": 1e16, "c": 0.1, "b": 2.5, "a": 1.0}
    assert all(type(v) is float for v in back.values())


@pytest.mark.parametrize(
    "threshold, text",
    [
        (0.5, "0.5"),
        (12.0, "12.0"),
        (3, "3"),
        (0.1, "0.1"),
        (1 / 3, "0.3333333333333333"),
        (0.0001, "0.0001"),
        (0.00001, "1e-05"),
        (2.5e-07, "2.5e-07"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e+16"),
        (3e38, "3e+38"),
        (np.float32(0.1), "0.1"),
        (np.float16(0.1), "0.0999755859375"),  # "0.1" would read as another float32
        (1 + 2**-24, "1.000000059604644775e+00"),  # "1.0000000596046448" would round up
        (np.int32(5), "5"),
        (-0.0, "-0.0"),
    ],
)
def test_flatbuffers_threshold_text(threshold, text):
    # Also the peer check: ONNX Runtime's own accessors read our buffer.
    buffer = bytes(CalibrationTableTensorrt({"t": threshold}).to_flatbuffers())
    assert read_with_ort_accessors(buffer) == [(b"t", text.encode())]


def test_ort_accessors_read_our_file(tmp_path):
    path = tmp_path / "t.flatbuffers"
    CalibrationTableTensorrt({"x:0": 1.5, "é": 0.25, "a": 3}).to_file_flatbuffers(path)
    assert read_with_ort_accessors(path.read_bytes()) == [
        ("é".encode(), b"0.25"),
        (b"x:0", b"1.5"),
        (b"a", b"3"),
    ]


def test_ort_writer_output_reads_and_matches_our_bytes(tmp_path):
    data = TensorsData(
        CalibrationMethod.MinMax,
        {
            "conv": TensorData(lowest=np.float32(0.0), highest=np.float32(2.5)),
            "input": TensorData(lowest=np.float32(0.0), highest=np.float32(0.75)),
        },
    )
    write_calibration_table(data, dir=str(tmp_path))
    ort_file = tmp_path / "calibration.flatbuffers"
    table = CalibrationTableTensorrt.from_file_flatbuffers(ort_file)
    assert list(table.table.items()) == [("input", 0.75), ("conv", 2.5)]
    assert bytes(CalibrationTableTensorrt({"conv": 2.5, "input": 0.75}).to_flatbuffers()) == ort_file.read_bytes()


@pytest.mark.parametrize(
    "entries, expected",
    [
        ([(b"a", b" 0.5 ")], {"a": 0.5}),
        ([(b"a", b"1"), (b"b", b"+1E0"), (b"a", b"2")], {"a": 2.0, "b": 1.0}),
        ([("名".encode(), b"1e-3")], {"名": 0.001}),
    ],
)
def test_flatbuffers_reads_other_writers(tmp_path, entries, expected):
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(foreign_buffer(entries))
    table = CalibrationTableTensorrt.from_file_flatbuffers(path).table
    assert table == expected
    assert list(table) == list(expected)


def test_flatbuffers_root_without_dict_is_empty(tmp_path):
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(foreign_buffer([], with_dict=False))
    assert CalibrationTableTensorrt.from_file_flatbuffers(path).table == {}


@pytest.mark.parametrize(
    "entries, error, match",
    [
        ([(b"a", b"abc")], ValueError, "abc"),
        ([(b"ok", b"1"), (b"\xffbad", b"1")], UnicodeDecodeError, "invalid start byte"),
        ([(b"\xffbad", b"x")], ValueError, "threshold"),  # the number fails first
        ([(b"a", b"1"), (b"b", b"nan")], ValueError, "threshold of 'b' is NaN"),
        ([(b"b", b"-NaN")], ValueError, "threshold of 'b' is NaN"),
    ],
)
def test_flatbuffers_reader_errors(tmp_path, entries, error, match):
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(foreign_buffer(entries))
    with pytest.raises(error, match=match) as info:
        CalibrationTableTensorrt.from_file_flatbuffers(path)
    if error is ValueError:
        assert not isinstance(info.value, UnicodeDecodeError)


@pytest.mark.parametrize(
    "entries, note",
    [
        ([(b"a", b"1"), (b"b", None)], "element 1 has no value"),
        ([(None, b"1")], "element 0 has no key"),
        ([(None, None)], "element 0 has no key"),
        ([(b"a", b"1"), (None, b"abc")], "element 1 has no key"),  # before the number is read
    ],
)
def test_flatbuffers_element_without_key_or_value(tmp_path, entries, note):
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(foreign_buffer(entries))
    with pytest.raises(RuntimeError) as info:
        CalibrationTableTensorrt.from_file_flatbuffers(path)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Cannot read FlatBuffers calibration table"
    assert info.value.__notes__ == [note]


@pytest.mark.parametrize("size", [0, 1, 2, 3, 20, 101])
def test_flatbuffers_short_files_fail_with_value_error(tmp_path, size):
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(WORKED_EXAMPLE[:size])
    with pytest.raises(ValueError):
        CalibrationTableTensorrt.from_file_flatbuffers(path)


@pytest.mark.parametrize(
    "table, error",
    [({"a": 1.0, 2: 1.0}, TypeError), ({1: 1.0, 2: 1.0}, TypeError), ({"\ud800": 1.0}, ValueError)],
)
def test_flatbuffers_writer_failure_keeps_existing_file(tmp_path, table, error):
    path = tmp_path / "t.flatbuffers"
    path.write_bytes(WORKED_EXAMPLE)
    with pytest.raises(error):
        CalibrationTableTensorrt(table).to_file_flatbuffers(path)
    assert path.read_bytes() == WORKED_EXAMPLE
    assert files_in(tmp_path) == ["t.flatbuffers"]


# File replacement shared by the three writers

WRITERS = {
    "tensorrt": lambda table, path: table.to_file_tensorrt(path),
    "json": lambda table, path: table.to_file_json(path),
    "flatbuffers": lambda table, path: table.to_file_flatbuffers(path),
}


@pytest.fixture(params=sorted(WRITERS))
def write(request):
    return WRITERS[request.param]


# One rule for what the three writers take, checked before anything is written.

BAD_ENTRIES = [
    ({"ok": 1.0, "x": math.nan}, "'x'"),
    ({"x": math.inf}, "'x'"),
    ({"x": -1.0}, "'x'"),
    ({"x": 1e39}, "'x'"),
    ({"x": 2**1100}, "'x'"),
    ({"x": None}, "'x'"),
    ({"x": "0.5"}, "'x'"),
    ({"x": True}, "'x'"),
    ({"x": np.bool_(True)}, "'x'"),
    ({"x": (-3.0, 2.0)}, "'x'"),
    ({"x": np.array([1.0])}, "'x'"),
    ({"ok": 1.0, 7: 1.0}, "7"),
    ({None: 1.0}, "None"),
    ({b"x": 1.0}, "b'x'"),
    ({"a\nb": 1.0}, "'a\\nb'"),
    ({"a\rb": 1.0}, "'a\\rb'"),
    ({"\ud800": 1.0}, "'\\ud800'"),
]


@pytest.mark.parametrize("table, name", BAD_ENTRIES)
def test_writers_refuse_what_the_readers_could_not_give_back(tmp_path, write, table, name):
    path = tmp_path / "t"
    path.write_bytes(b"good table")
    with pytest.raises(ValueError, match=re.escape(name)):
        write(CalibrationTableTensorrt(table), path)
    assert path.read_bytes() == b"good table"
    assert files_in(tmp_path) == ["t"]


@pytest.mark.parametrize("table, name", BAD_ENTRIES[:3] + BAD_ENTRIES[5:6] + BAD_ENTRIES[11:12])
def test_in_memory_writers_follow_the_same_rule(table, name):
    table = CalibrationTableTensorrt(table)
    for writer in (table.to_json, table.to_flatbuffers):
        with pytest.raises(ValueError, match=re.escape(name)):
            writer()


# The readers refuse what the writers refuse: a table read can always be written back.


def tensorrt_file(name, code):
    return f"TRT-8000-EntropyCalibration2\nok: 3f800000\n{name}: {code}\n".encode()


def json_file(name, value):
    return ('{"ok": 1, ' + json.dumps(name) + ": " + value + "}").encode()


def flatbuffers_file(name, value):
    return foreign_buffer([(b"ok", b"1"), (name.encode("utf-8", "surrogatepass"), value.encode())])


UNWRITABLE_FILES = [
    ("tensorrt", tensorrt_file("x", "bf800000"), "x", -1.0),
    ("tensorrt", tensorrt_file("x", "80000001"), "x", -single(1e-45)),
    ("tensorrt", tensorrt_file("x", "7f800000"), "x", math.inf),
    ("tensorrt", tensorrt_file("x", "ff800000"), "x", -math.inf),
    ("json", json_file("x", "-1"), "x", -1),
    ("json", json_file("x", "-0.5"), "x", -0.5),
    ("json", json_file("x", "Infinity"), "x", math.inf),
    ("json", json_file("x", "-Infinity"), "x", -math.inf),
    ("json", json_file("x", "1e39"), "x", 1e39),
    ("json", json_file("x", "1e400"), "x", math.inf),
    ("json", json_file("x", "1" + "0" * 400), "x", 10**400),
    ("json", json_file("x", "[0, 1e39]"), "x", 1e39),
    ("json", json_file("x", "[-Infinity, 1]"), "x", math.inf),
    ("json", json_file("a\nb", "1"), "a\nb", 1.0),
    ("json", json_file("a\rb", "[1, 2]"), "a\rb", 2.0),
    ("json", json_file("\ud800", "1"), "\ud800", 1.0),
    ("flatbuffers", flatbuffers_file("x", "-1"), "x", -1.0),
    ("flatbuffers", flatbuffers_file("x", "inf"), "x", math.inf),
    ("flatbuffers", flatbuffers_file("x", "-Infinity"), "x", -math.inf),
    ("flatbuffers", flatbuffers_file("x", "1e39"), "x", 1e39),
    ("flatbuffers", flatbuffers_file("x", "1e-40"), "x", 1e-40),
    ("flatbuffers", flatbuffers_file("x", "1e-300"), "x", 1e-300),
    ("flatbuffers", flatbuffers_file("a\nb", "1"), "a\nb", 1.0),
    ("flatbuffers", flatbuffers_file("a\rb", "1"), "a\rb", 1.0),
]


@pytest.mark.parametrize(
    "fmt, content, name, value",
    UNWRITABLE_FILES,
    ids=[f"{fmt}-{name!r}-{value!r:.12}" for fmt, _, name, value in UNWRITABLE_FILES],
)
def test_readers_refuse_what_the_writers_refuse(tmp_path, fmt, content, name, value):
    # The writer's own verdict on the entry, so that both sides keep one rule.
    with pytest.raises(ValueError, match=re.escape(repr(name))):
        WRITERS[fmt](CalibrationTableTensorrt({"ok": 1.0, name: value}), tmp_path / "written")
    path = tmp_path / "t"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=re.escape(repr(name))):
        getattr(CalibrationTableTensorrt, f"from_file_{fmt}")(path)


@pytest.fixture(scope="module")
def provider_stof():
    """``std::stof`` as ONNX Runtime's TensorRT provider parses a value: the
    float32 of the text, None where stof would throw (ERANGE, no number)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.strtof.restype = ctypes.c_float
    libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]

    def stof(text: bytes):
        end = ctypes.c_char_p()
        ctypes.set_errno(0)
        value = libc.strtof(text, ctypes.byref(end))
        if ctypes.get_errno() == errno.ERANGE or end.value == text:
            return None
        return np.float32(value)

    return stof


def test_flatbuffers_values_read_by_the_provider_as_their_float32(provider_stof):
    rng = random.Random(7)
    thresholds = [1 + 2**-24, 3 * 2**-25, 2**60 + 2**36 + 1, 1.1754943e-38, float(np.finfo(np.float32).tiny)]
    thresholds += [np.float16(0.1), np.float16(6e-8), np.float32(2e-38), 3.4028234663852886e38, 0.0, -0.0]
    thresholds += [rng.uniform(0, 1) * 10 ** rng.randint(-37, 38) for _ in range(300)]
    thresholds += [float(np.float32(value)) + np.spacing(float(np.float32(value))) / 2 for value in thresholds[-50:]]
    table = {f"t{i}": threshold for i, threshold in enumerate(thresholds)}
    for key, text in read_with_ort_accessors(bytes(CalibrationTableTensorrt(table).to_flatbuffers())):
        threshold = table[key.decode()]
        read = provider_stof(text)
        assert read is not None, (threshold, text)
        assert read.tobytes() == np.float32(threshold).tobytes(), (threshold, text)


@pytest.mark.parametrize("threshold", [1e-40, 1e-300, 5e-324, np.float32(1e-40)])
def test_flatbuffers_writer_refuses_what_the_provider_cannot_read(provider_stof, threshold):
    assert provider_stof(repr(float(threshold)).encode()) is None
    with pytest.raises(ValueError, match="'x'.*smallest normal float32"):
        CalibrationTableTensorrt({"ok": 1.0, "x": threshold}).to_flatbuffers()


def test_wrong_kinds_are_type_errors_too(write, tmp_path):
    for table in ({"x": "0.5"}, {"x": None}, {7: 1.0}):
        with pytest.raises(TypeError):
            write(CalibrationTableTensorrt(table), tmp_path / "t")


@pytest.mark.parametrize("fmt", ["tensorrt", "json", "flatbuffers"])
def test_writers_take_every_real_kind_and_give_it_back(tmp_path, fmt):
    table = {
        "int": 3,
        "np.int64": np.int64(12),
        "np.float32": np.float32(0.1),
        "np.float64": np.float64(2.5),
        "fraction": Fraction(1, 4),
        "zero": 0.0,
        "max": 3.4028234663852886e38,
    }
    path = tmp_path / "t"
    getattr(CalibrationTableTensorrt(table), f"to_file_{fmt}")(path)
    back = getattr(CalibrationTableTensorrt, f"from_file_{fmt}")(path).table
    assert back == pytest.approx({name: float(value) for name, value in table.items()}, rel=1e-7)
    assert all(type(value) is float for value in back.values())


# A file cut short at any byte: refused, or read as a prefix of its entries with exact values.

REALISTIC_TABLE = {
    "data_0": 2.640625,
    "conv1/7x7_s2_1": 7.0,
    "pool1/3x3_s2_1": 0.0,
    "inception_3a/1x1_1": 1e-30,
    "loss3/classifier_1 ": 12.5,
    "prob_1": 0.9990234375,
}


@pytest.mark.parametrize("fmt", ["tensorrt", "json", "flatbuffers"])
def test_truncated_file_is_refused_or_an_exact_prefix(tmp_path, fmt):
    path = tmp_path / "t"
    getattr(CalibrationTableTensorrt(dict(REALISTIC_TABLE)), f"to_file_{fmt}")(path)
    content = path.read_bytes()
    full = list(getattr(CalibrationTableTensorrt, f"from_file_{fmt}")(path).table.items())
    assert len(full) == len(REALISTIC_TABLE)
    cut = tmp_path / "cut"
    read = []
    for size in range(len(content)):
        cut.write_bytes(content[:size])
        try:
            table = getattr(CalibrationTableTensorrt, f"from_file_{fmt}")(cut).table
        except ValueError:
            continue
        entries = list(table.items())
        # (A FlatBuffers file cut in the padding after its last string still holds every entry.)
        assert entries == full[: len(entries)], f"cut at {size} of {len(content)} bytes"
        read.append(size)
    if fmt == "tensorrt":  # the cuts just after a line: header only, then one entry more each time
        assert read == [i + 1 for i, byte in enumerate(content[:-1]) if byte == ord("\n")]


@pytest.mark.parametrize("fmt", ["tensorrt", "json"])
def test_text_readers_decode_utf8_whatever_the_locale(tmp_path, monkeypatch, fmt):
    path = tmp_path / "t"
    if fmt == "tensorrt":
        CalibrationTableTensorrt({"é 名": 0.5}).to_file_tensorrt(path)
    else:
        path.write_bytes('{"é 名": 0.5}'.encode())

    def latin1_locale_open(file, mode="r", *args, **kwargs):
        # open() as under a Latin-1 locale: text without an encoding is read as Latin-1.
        if "b" not in mode and "encoding" not in kwargs and not args:
            kwargs["encoding"] = "latin-1"
        return open(file, mode, *args, **kwargs)

    monkeypatch.setattr(scale_ledgers, "open", latin1_locale_open, raising=False)
    table = getattr(CalibrationTableTensorrt, f"from_file_{fmt}")(path).table
    assert table == {"é 名": 0.5}


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_new_file_gets_umask_permissions(tmp_path, write, umask):
    old = os.umask(umask)
    try:
        write(CalibrationTableTensorrt({"a": 1.0}), tmp_path / "t")
    finally:
        os.umask(old)
    assert (tmp_path / "t").stat().st_mode & 0o777 == 0o666 & ~umask


def test_replaced_file_keeps_mode_and_symlink(tmp_path, write):
    target = tmp_path / "real"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "link"
    link.symlink_to(target)
    write(CalibrationTableTensorrt({"a": 1.0}), link)
    assert link.is_symlink()
    assert target.read_bytes() != b"old"
    assert target.stat().st_mode & 0o777 == 0o640
    assert files_in(tmp_path) == ["link", "real"]


def test_writer_os_errors_name_the_target(tmp_path, write):
    table = CalibrationTableTensorrt({"a": 1.0})
    with pytest.raises(FileNotFoundError) as info:
        write(table, tmp_path / "missing" / "t")
    assert info.value.filename == str(tmp_path / "missing" / "t")
    with pytest.raises(IsADirectoryError):
        write(table, tmp_path)
    assert files_in(tmp_path) == []


def test_writer_respects_read_only_file(tmp_path, write, monkeypatch):
    path = tmp_path / "t"
    path.write_bytes(b"old")
    path.chmod(0o444)
    if os.geteuid() == 0:  # root may write anything: look like an ordinary user
        monkeypatch.setattr(os, "access", lambda p, mode: not (mode & os.W_OK and os.stat(p).st_mode & 0o222 == 0))
    with pytest.raises(PermissionError):
        write(CalibrationTableTensorrt({"a": 1.0}), path)
    assert path.read_bytes() == b"old"
    assert files_in(tmp_path) == ["t"]


def test_writer_overwrites_a_writable_file_in_a_closed_directory(tmp_path, write, monkeypatch):
    path = tmp_path / "t"
    path.write_bytes(b"old")

    def no_new_files(*args, **kwargs):  # a directory without write permission
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(tempfile, "mkstemp", no_new_files)
    write(CalibrationTableTensorrt({"a": 1.0}), path)
    assert path.read_bytes() != b"old"
    with pytest.raises(PermissionError):  # a new file still needs the directory
        write(CalibrationTableTensorrt({"a": 1.0}), tmp_path / "new")
    assert files_in(tmp_path) == ["t"]


def test_writer_handles_long_file_names(tmp_path, write):
    path = tmp_path / ("n" * 250)
    write(CalibrationTableTensorrt({"a": 1.0}), path)
    assert files_in(tmp_path) == [path.name]


def test_writer_cleans_up_when_interrupted(tmp_path, write, monkeypatch):
    path = tmp_path / "t"
    path.write_bytes(b"old")

    def broken_replace(src, dst):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", broken_replace)
    with pytest.raises(KeyboardInterrupt):
        write(CalibrationTableTensorrt({"a": 1.0}), path)
    assert path.read_bytes() == b"old"
    assert files_in(tmp_path) == ["t"]


def test_writer_writes_into_devices_instead_of_replacing(write):
    write(CalibrationTableTensorrt({"a": 1.0}), os.devnull)
    assert Path(os.devnull).is_char_device()


# Robustness of the native readers


def mutations(valid: bytes, rng: random.Random, count: int):
    for _ in range(count):
        choice = rng.randrange(3)
        if choice == 0:
            yield valid[: rng.randrange(len(valid) + 1)]
        elif choice == 1:
            data = bytearray(valid)
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
            yield bytes(data)
        else:
            yield bytes(rng.randrange(256) for _ in range(rng.randrange(64)))


@pytest.mark.parametrize(
    "reader, valid",
    [
        (
            CalibrationTableTensorrt.from_file_flatbuffers,
            bytes(CalibrationTableTensorrt({"x:0": 1.5, "é": 0.25, "b": 1e-5, "a": 12.0}).to_flatbuffers()),
        ),
        (
            CalibrationTableTensorrt.from_file_tensorrt,
            b"TRT-8000-EntropyCalibration2\nx:0: 3f800000\r\n\xc3\xa9: 3dcccccd\nb: 0\n",
        ),
    ],
    ids=["flatbuffers", "tensorrt"],
)
def test_readers_survive_random_and_damaged_files(tmp_path, reader, valid):
    rng = random.Random(20240611)
    path = tmp_path / "damaged"
    outcomes = set()
    for data in mutations(valid, rng, 400):
        path.write_bytes(data)
        try:
            table = reader(path)
        except ValueError as error:
            outcomes.add(type(error).__name__)
        else:
            assert isinstance(table, CalibrationTableTensorrt)
            assert all(isinstance(k, str) and isinstance(v, float) for k, v in table.table.items())
            outcomes.add("table")
    assert "table" in outcomes and "ValueError" in outcomes

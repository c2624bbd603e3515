"""TensorRT INT8 calibration table and its file formats."""

import json
import numbers
from pathlib import Path

import numpy as np

from morvane import _core
from morvane.utils.file_io import replace_file

__all__ = ["CalibrationTableTensorrt"]

_DEFAULT_TENSORRT_HEADER = "TRT-8000-EntropyCalibration2"

# Largest finite single-precision value: TensorRT and its ONNX Runtime provider
# read thresholds as float32.
_FLOAT32_MAX = float(np.finfo(np.float32).max)
_FLOAT32_TINY = np.finfo(np.float32).tiny


class _WrongKindError(TypeError, ValueError):
    """A table entry of the wrong kind: a TypeError, and one of the writers' ValueErrors."""


def _check_single_line(text: str, what: str) -> None:
    if "\n" in text or "\r" in text:
        raise ValueError(f"{what} {text!r} holds a line break, which would corrupt the table file")


def _check_entry(name, threshold) -> None:
    """The rule of every writer, and so of every reader, for one entry.

    A name is a ``str`` without line breaks that encodes as UTF-8; a threshold
    is a real number (not a bool) that is finite, non-negative and within
    float32 range. Anything else is a ``ValueError`` naming the tensor (a
    ``TypeError`` too when it is of the wrong kind).
    """
    if not isinstance(name, str):
        raise _WrongKindError(f"Calibration table names must be str, got {type(name).__name__} {name!r}")
    _check_single_line(name, "tensor name")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"tensor name {name!r} cannot be encoded as UTF-8: {error.reason}") from None
    if isinstance(threshold, (bool, np.bool_)) or not isinstance(threshold, numbers.Real):
        raise _WrongKindError(
            f"Calibration threshold of {name!r} must be a real number, "
            f"got {type(threshold).__name__} {threshold!r}"
        )
    try:
        value = float(threshold)
    except OverflowError:
        value = float("inf")
    if not 0.0 <= value <= _FLOAT32_MAX:  # NaN fails too
        raise ValueError(
            f"Calibration threshold of {name!r} must be a finite non-negative number "
            f"within float32 range, got {threshold!r}"
        )


def _checked_entries(table) -> list[tuple[str, numbers.Real]]:
    """The entries of ``table`` in table order, each checked by :func:`_check_entry`
    before a writer writes anything."""
    entries = list(table.items())
    for name, threshold in entries:
        _check_entry(name, threshold)
    return entries


def _json_number(threshold: numbers.Real) -> int | float:
    return int(threshold) if isinstance(threshold, numbers.Integral) else float(threshold)


def _threshold_text(threshold: numbers.Real) -> str:
    """Decimal text of a checked threshold: the shortest that reads back as the
    value at the precision it is held in (its own for a numpy float16 or float32)."""
    if isinstance(threshold, numbers.Integral):
        return str(int(threshold))
    if isinstance(threshold, (np.float16, np.float32)):
        return str(threshold)
    return repr(float(threshold))


def _flatbuffers_threshold_text(name: str, threshold: numbers.Real) -> str:
    """Threshold text of a checked entry that ONNX Runtime's TensorRT provider,
    which parses it with ``std::stof``, reads as the threshold's float32: the
    ordinary text where it does, a longer one where that reads as another
    float32. A nonzero threshold whose float32 is subnormal or zero has none."""
    text = _core.calib_provider_threshold_text(_threshold_text(threshold), float(threshold))
    if text is None:
        raise ValueError(
            f"Calibration threshold of {name!r} must be 0 or at least {_FLOAT32_TINY} (the smallest "
            f"normal float32) in a FlatBuffers table, which ONNX Runtime's TensorRT provider cannot "
            f"read otherwise; got {threshold!r}"
        )
    return text


def _range_threshold(low, high):
    """The threshold of a range: max(|low|, |high|)."""
    low, high = abs(low), abs(high)
    return high if high > low else low


def _refuse_nan(name: str, value, where: str = "") -> None:
    if value != value:
        raise ValueError(f"{where}threshold of {name!r} is NaN")


def _is_json_number(value) -> bool:
    # JSON true and false are not numbers, though Python's bool is an int.
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class CalibrationTableTensorrt:
    """TensorRT INT8 calibration table: two columns, tensor name and threshold.

    A table is built from a raw mapping ``{name: threshold}`` by the constructor,
    or loaded with :meth:`from_file_json`, :meth:`from_file_flatbuffers` or
    :meth:`from_file_tensorrt`. It is exported with :meth:`to_file_json`,
    :meth:`to_json`, :meth:`to_file_flatbuffers`, :meth:`to_flatbuffers` and
    :meth:`to_file_tensorrt`. Printing the table requires the tabulate library.

    The writers take names that are ``str`` without line breaks and thresholds
    that are finite non-negative numbers within float32 range (in FlatBuffers
    also 0 or at least the smallest normal float32); anything else is a
    ``ValueError`` naming the tensor, before any file is touched. The readers
    refuse the same, so every table read can be written back.
    """

    def __init__(self, table: dict[str, float]):
        self._table = table

    @property
    def table(self) -> dict[str, float]:
        """The mapping of tensor name to threshold (the stored object, not a copy)."""
        return self._table

    def _to_list(self) -> list[list]:
        return [[name, threshold] for name, threshold in self._table.items()]

    def __str__(self) -> str:
        from tabulate import tabulate

        return tabulate(self._to_list(), headers=["name", "threshold"], tablefmt="pretty")

    @classmethod
    def from_calibration_cache(cls, calibration_cache) -> "CalibrationTableTensorrt":
        """Table of thresholds max(|low|, |high|) from a mapping name -> (low, high)."""
        table = {}
        for key, value in calibration_cache.items():
            first, second = value
            table[key] = _range_threshold(first, second)
        return CalibrationTableTensorrt(table)

    # TensorRT text form.

    def to_file_tensorrt(
        self, filename: str | Path, header: str = _DEFAULT_TENSORRT_HEADER
    ) -> None:
        """Saves the table in TensorRT's text form: a header line, then one line
        ``name: code`` per entry, the code being the float32 bit pattern in hex."""
        if header is not None and not isinstance(header, str):
            raise TypeError(f"Expected type of header is str or None, got {type(header)} instead")

        def float_to_hex(value: float) -> str:
            return _core.calib_float_to_hex(value)

        header_text = str(header)
        _check_single_line(header_text, "header")
        parts = [header_text, "\n"]
        for name, threshold in _checked_entries(self._table):
            parts.append(f"{name}: {float_to_hex(float(threshold))}\n")
        replace_file(filename, "".join(parts).encode("utf-8"))

    @classmethod
    def from_file_tensorrt(cls, filename: str | Path) -> "CalibrationTableTensorrt":
        """Loads a table saved in TensorRT's text form (UTF-8); the header line is skipped.

        Every line, the last one included, must end with a line break, so a
        file cut short is refused rather than read with a shortened code.
        Names keep their spaces; a threshold the writer would refuse (NaN,
        negative, infinite) is a ``ValueError`` naming the tensor.
        """

        def hex_to_float(value: str) -> float:
            return _core.calib_hex_to_float(value)

        with open(filename, "rb") as stream:
            text = stream.read().decode("utf-8")
        table = {}
        for line, name, code in _core.calib_split_tensorrt(text):
            try:
                table[name] = hex_to_float(code)
            except ValueError as error:
                raise ValueError(f"line {line}: {error}") from None
            _refuse_nan(name, table[name], f"line {line}: ")
            try:
                _check_entry(name, table[name])
            except ValueError as error:
                raise ValueError(f"line {line}: {error}") from None
        return CalibrationTableTensorrt(table)

    # JSON form.

    def to_json(self) -> str:
        """JSON text of the table: one object mapping name to threshold (ASCII)."""
        entries = _checked_entries(self._table)
        return json.dumps({name: _json_number(threshold) for name, threshold in entries}, allow_nan=False)

    def to_file_json(self, filename: str | Path) -> None:
        """Saves the table as a JSON object mapping name to threshold."""
        replace_file(filename, self.to_json().encode("ascii"))

    @classmethod
    def from_file_json(cls, filename: str | Path) -> "CalibrationTableTensorrt":
        """Loads a JSON table (UTF-8, -16 or -32); a value may be a number or a pair [low, high].

        Booleans are not numbers here, and NaN is refused wherever it stands.
        What the writers refuse (a negative, infinite or beyond-float32
        threshold, a name with a line break) is a ``ValueError`` naming the tensor.
        """
        with open(filename, "rb") as stream:
            data = json.loads(stream.read())
        if not isinstance(data, dict):
            raise ValueError(
                f"Expected a JSON object mapping tensor names to thresholds, got {type(data)}"
            )
        table = {}
        for name, threshold in data.items():
            if _is_json_number(threshold):
                _refuse_nan(name, threshold)
                _check_entry(name, threshold)
                table[name] = float(threshold)
            elif isinstance(threshold, list):
                if len(threshold) != 2:
                    raise ValueError(
                        f"Expected length of threshold values list is 2, got {len(threshold)} instead"
                    )
                value1, value2 = threshold
                if not (_is_json_number(value1) and _is_json_number(value2)):
                    raise ValueError(
                        "Expected type of threshold values is int or float, "
                        f"got {type(value1)} and {type(value2)} instead"
                    )
                _refuse_nan(name, value1)
                _refuse_nan(name, value2)
                table[name] = _range_threshold(value1, value2)
                _check_entry(name, table[name])
            else:
                raise ValueError(
                    f"Expected type of threshold is int or float or List, got {type(threshold)}"
                )
        return CalibrationTableTensorrt(table)

    # FlatBuffers form (ONNX Runtime's CalTableFlatBuffers.TrtTable schema).

    def to_flatbuffers(self) -> bytearray:
        """FlatBuffers buffer of the table, entries ordered by name."""
        entries = sorted(_checked_entries(self._table), key=lambda entry: entry[0])
        return _core.calib_flatbuffers_encode(
            [name.encode("utf-8") for name, _ in entries],
            [_flatbuffers_threshold_text(name, threshold).encode("ascii") for name, threshold in entries],
        )

    def to_file_flatbuffers(self, filename: str | Path) -> None:
        """Saves the table as a FlatBuffers file."""
        replace_file(filename, self.to_flatbuffers())

    @classmethod
    def from_file_flatbuffers(cls, filename: str | Path) -> "CalibrationTableTensorrt":
        """Loads a FlatBuffers table; every threshold comes back as a float.

        An element without its key or its value is ``RuntimeError("Cannot read
        FlatBuffers calibration table")``, the element named in a note; other
        damage, and an entry that the writer would refuse, is a ``ValueError``.
        """
        with open(filename, "rb") as stream:
            buffer = stream.read()
        table = _core.calib_flatbuffers_decode(buffer)
        for name, threshold in table.items():
            _refuse_nan(name, threshold)
            _check_entry(name, threshold)
            _flatbuffers_threshold_text(name, threshold)
        return CalibrationTableTensorrt(table)

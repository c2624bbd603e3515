"""TensorRT INT8 calibration table and its file formats."""

import json
import locale
import sys
from pathlib import Path
from typing import Dict, List, Union

from morvane import _core
from morvane.utils.common import replace_file

__all__ = ["CalibrationTableTensorrt"]

_DEFAULT_TENSORRT_HEADER = "TRT-8000-EntropyCalibration2"


def _default_encoding() -> str:
    """The encoding ``open()`` uses when none is given."""
    return "utf-8" if sys.flags.utf8_mode else locale.getpreferredencoding(False)


def _check_single_line(text: str, what: str) -> None:
    if "\n" in text or "\r" in text:
        raise ValueError(f"{what} {text!r} holds a line break, which would corrupt the table file")


class CalibrationTableTensorrt:
    """TensorRT INT8 calibration table: two columns, tensor name and threshold.

    A table is built from a raw mapping ``{name: threshold}`` by the constructor,
    or loaded with :meth:`from_file_json`, :meth:`from_file_flatbuffers` or
    :meth:`from_file_tensorrt`. It is exported with :meth:`to_file_json`,
    :meth:`to_json`, :meth:`to_file_flatbuffers`, :meth:`to_flatbuffers` and
    :meth:`to_file_tensorrt`. Printing the table requires the tabulate library.
    """

    def __init__(self, table: Dict[str, float]):
        self._table = table

    @property
    def table(self) -> Dict[str, float]:
        """The mapping of tensor name to threshold (the stored object, not a copy)."""
        return self._table

    def _to_list(self) -> List[List]:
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
            first, second = abs(first), abs(second)
            table[key] = second if second > first else first
        return CalibrationTableTensorrt(table)

    # TensorRT text form.

    def to_file_tensorrt(
        self, filename: Union[str, Path], header: str = _DEFAULT_TENSORRT_HEADER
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
        for name, threshold in self._table.items():
            name_text = str(name)
            _check_single_line(name_text, "tensor name")
            parts.append(f"{name_text}: {float_to_hex(float(threshold))}\n")
        replace_file(filename, "".join(parts).encode("utf-8"))

    @classmethod
    def from_file_tensorrt(cls, filename: Union[str, Path]) -> "CalibrationTableTensorrt":
        """Loads a table saved in TensorRT's text form; the header line is skipped."""

        def hex_to_float(value: str) -> float:
            return _core.calib_hex_to_float(value)

        with open(filename) as stream:
            text = stream.read()
        table = {}
        for line, name, code in _core.calib_split_tensorrt(text):
            try:
                table[name] = hex_to_float(code)
            except ValueError as error:
                raise ValueError(f"line {line}: {error}") from None
        return CalibrationTableTensorrt(table)

    # JSON form.

    def to_json(self) -> str:
        """JSON text of the table: one object mapping name to threshold."""
        return json.dumps(self._table)

    def to_file_json(self, filename: Union[str, Path]) -> None:
        """Saves the table as a JSON object mapping name to threshold."""
        replace_file(filename, self.to_json().encode(_default_encoding()))

    @classmethod
    def from_file_json(cls, filename: Union[str, Path]) -> "CalibrationTableTensorrt":
        """Loads a JSON table; a value may be a number or a pair [low, high]."""
        with open(filename) as stream:
            data = json.load(stream)
        table = {}
        for name, threshold in data.items():
            if isinstance(threshold, (int, float)):
                table[name] = float(threshold)
            elif isinstance(threshold, list):
                if len(threshold) != 2:
                    raise ValueError(
                        f"Expected length of threshold values list is 2, got {len(threshold)} instead"
                    )
                value1, value2 = threshold
                if not (isinstance(value1, (int, float)) and isinstance(value2, (int, float))):
                    raise ValueError(
                        "Expected type of threshold values is int or float, "
                        f"got {type(value1)} and {type(value2)} instead"
                    )
                abs1, abs2 = abs(value1), abs(value2)
                table[name] = abs2 if abs2 > abs1 else abs1
            else:
                raise ValueError(
                    f"Expected type of threshold is int or float or List, got {type(threshold)}"
                )
        return CalibrationTableTensorrt(table)

    # FlatBuffers form (ONNX Runtime's CalTableFlatBuffers.TrtTable schema).

    def to_flatbuffers(self) -> bytearray:
        """FlatBuffers buffer of the table, entries ordered by name."""
        keys = sorted(self._table)
        for key in keys:
            if not isinstance(key, str):
                raise TypeError(f"Expected type of table keys is str, got {type(key)}")
        return _core.calib_flatbuffers_encode(
            [key.encode("utf-8") for key in keys],
            [str(self._table[key]).encode("utf-8") for key in keys],
        )

    def to_file_flatbuffers(self, filename: Union[str, Path]) -> None:
        """Saves the table as a FlatBuffers file."""
        replace_file(filename, self.to_flatbuffers())

    @classmethod
    def from_file_flatbuffers(cls, filename: Union[str, Path]) -> "CalibrationTableTensorrt":
        """Loads a FlatBuffers table; every threshold comes back as a float."""
        with open(filename, "rb") as stream:
            buffer = stream.read()
        return CalibrationTableTensorrt(_core.calib_flatbuffers_decode(buffer))

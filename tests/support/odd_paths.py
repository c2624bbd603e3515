"""Model paths that name no ONNX model file, shared by the backend and factory tests.

``ODD_PATHS`` lists each kind with the error it must raise and a text of its
message; ``odd_path`` makes one. A FIFO is watched: a reader that opens it
(and would wait there for ever) is let go at once, and the test fails.
"""

import os
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

ODD_PATHS = [
    pytest.param("missing", FileNotFoundError, "No such file", id="missing"),
    pytest.param("directory", ValueError, "is a directory", id="directory"),
    pytest.param("fifo", ValueError, "is a FIFO", id="fifo"),
    pytest.param("device", ValueError, "is a character device", id="device"),
    pytest.param("empty", ValueError, "is not an ONNX model: it is empty", id="empty"),
    pytest.param("not_onnx", ValueError, "is not an ONNX model", id="not_onnx"),
    # Text forms by their names: a voice's JSON config beside its model, a text model with no graph.
    pytest.param("text_not_onnx", ValueError, "is not an ONNX model: it does not parse as json", id="text_not_onnx"),
    pytest.param("text_no_graph", ValueError, "is not an ONNX model: it holds no graph", id="text_no_graph"),
]


@contextmanager
def odd_path(kind: str, directory: Path) -> Iterator[str]:
    """A path of ``kind`` under ``directory`` (``/dev/null`` for a device)."""
    path = directory / "model.onnx"
    if kind == "device":
        yield "/dev/null"
        return
    if kind == "directory":
        path.mkdir()
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "not_onnx":
        path.write_text("name,score\nresnet,0.76\n")
    elif kind == "text_not_onnx":
        path = directory / "voice.onnx.json"
        path.write_text('{"audio": {"sample_rate": 22050}, "espeak": {"voice": "en-us"}, "num_speakers": 1}')
    elif kind == "text_no_graph":
        path = directory / "model.textproto"
        path.write_text('ir_version: 8\nproducer_name: "notes"\n')
    elif kind == "fifo":
        os.mkfifo(path)
        with _released_readers(path) as opened:
            yield str(path)
        assert not opened, f"{path} was opened"
        return
    elif kind != "missing":
        raise ValueError(kind)
    yield str(path)


@contextmanager
def _released_readers(path: Path) -> Iterator[list]:
    """Opens the FIFO for writing whenever a reader holds it, and closes it at
    once: the reader sees an empty file instead of waiting. Yields the list of
    times that happened."""
    opened: list[float] = []
    stop = threading.Event()

    def watch() -> None:
        while not stop.is_set():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader (ENXIO)
                time.sleep(0.01)
                continue
            opened.append(time.monotonic())
            os.close(fd)
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield opened
    finally:
        stop.set()
        watcher.join()

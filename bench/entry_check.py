"""Cache entries loaded without their content check, for the benchmarks that measure what the check costs."""

from collections.abc import Callable, Iterator
from contextlib import contextmanager


@contextmanager
def entries_unchecked() -> Iterator[None]:
    """Within the block, a current cache entry loads without its files' checksums being computed."""
    from morvane.utils.cache_entry import CacheEntry, LoadAttempt

    real = CacheEntry._load_checked

    def unchecked(self, record, load):
        # As the real check leaves them for the loader: the checksums the record holds.
        self._loading = {name: stamp["xxh3_128"] for name, stamp in record["files"].items()}
        try:
            return LoadAttempt(hit=True, result=load(self._directory, record["extra"]))
        except Exception as error:
            return self._failed(record, error)

    # The OpenVINO backend checks the IR bytes it reads itself.
    from morvane.backend import openvino

    real_ir_check = openvino._check_ir
    CacheEntry._load_checked = unchecked
    openvino._check_ir = lambda *args: None
    try:
        yield
    finally:
        CacheEntry._load_checked = real
        openvino._check_ir = real_ir_check


def unchecked(fn: Callable[[], object]) -> Callable[[], None]:
    """``fn`` called with the content check off."""

    def call() -> None:
        with entries_unchecked():
            fn()

    return call

import subprocess
import sys

import numpy as np
import pytest

from support import native_stubs
from morvane.utils.cuda import cuda_memcpy


def _cuda_device_present() -> bool:
    a, b = np.zeros(1, np.uint8), np.ones(1, np.uint8)
    try:
        cuda_memcpy(dst=a.ctypes.data, src=b.ctypes.data, count=1)
    except RuntimeError:
        return False
    return True


HAS_CUDA = _cuda_device_present()


def test_import_needs_no_cuda():
    # A fresh interpreter with no CUDA runtime on the library path.
    code = "import morvane.utils.cuda as c; c.cuda_memcpy(dst=0, src=0, count=0); print('ok')"
    env = {"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": "", "CUDA_VISIBLE_DEVICES": ""}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_zero_count_returns_at_once():
    # No runtime is loaded for an empty copy, whatever the addresses.
    assert cuda_memcpy(dst=0, src=0, count=0) is None
    assert cuda_memcpy(1, 2, 0) is None


@pytest.mark.skipif(HAS_CUDA, reason="a CUDA device is present")
def test_copy_without_device_raises_clear_error():
    a, b = np.zeros(4, np.uint8), np.arange(4, dtype=np.uint8)
    with pytest.raises(RuntimeError, match="CUDA") as info:
        cuda_memcpy(dst=a.ctypes.data, src=b.ctypes.data, count=4)
    assert "no CUDA device available" in str(info.value) or "could not be loaded" in str(info.value)
    assert not a.any()  # nothing was written


@pytest.mark.parametrize(
    "kwargs",
    [
        {"dst": 1, "src": 2, "count": -1},
        {"dst": -1, "src": 2, "count": 1},
        {"dst": 1.5, "src": 2, "count": 1},
        {"dst": 1, "src": None, "count": 1},
    ],
    ids=["negative-count", "negative-address", "float", "none"],
)
def test_bad_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        cuda_memcpy(**kwargs)


@pytest.mark.skipif(not HAS_CUDA, reason="needs a CUDA device")
def test_host_to_host_copy_on_real_cuda():
    src = np.arange(64, dtype=np.uint8)
    dst = np.zeros(64, np.uint8)
    cuda_memcpy(dst=dst.ctypes.data, src=src.ctypes.data, count=48)
    np.testing.assert_array_equal(dst[:48], src[:48])
    assert not dst[48:].any()


@pytest.mark.skipif(not HAS_CUDA, reason="needs a CUDA device")
def test_device_round_trip_on_real_cuda():
    torch = pytest.importorskip("torch")
    if not torch.cuda.is_available():
        pytest.skip("torch has no CUDA")
    src = np.arange(16, dtype=np.float32)
    device = torch.empty(16, dtype=torch.float32, device="cuda")
    back = np.zeros(16, np.float32)
    cuda_memcpy(dst=device.data_ptr(), src=src.ctypes.data, count=src.nbytes)
    cuda_memcpy(dst=back.ctypes.data, src=device.data_ptr(), count=src.nbytes)
    np.testing.assert_array_equal(back, src)


def test_fake_memcpy_records_and_copies(fake_cuda):
    import morvane.utils.cuda as mc

    src = np.arange(8, dtype=np.uint8)
    dst = np.zeros(8, np.uint8)
    mc.cuda_memcpy(dst=dst.ctypes.data, src=src.ctypes.data, count=5)
    assert fake_cuda.copies == [(dst.ctypes.data, src.ctypes.data, 5)]
    assert dst.tolist() == [0, 1, 2, 3, 4, 0, 0, 0]


# --------------------------------------------------------------------------- stub runtimes

_COPY_WITH_STUBS = """
import ctypes, json, sys
for name in sys.argv[1:]:
    ctypes.CDLL(name)  # a runtime the process loaded already, as torch does
from morvane import _core
src = (ctypes.c_ubyte * 8)(*range(1, 9))
dst = (ctypes.c_ubyte * 8)()
_core.cuda_memcpy(dst=ctypes.addressof(dst), src=ctypes.addressof(src), count=8)
done = list(dst)
print(json.dumps({"dst": done, "cc": list(_core.cuda_compute_capability())}))
"""


@pytest.mark.parametrize(
    "preloaded, expected",
    [
        ([], "libcudart.so.13"),  # newest versioned name first, the development link last
        (["libcudart.so.12"], "libcudart.so.12"),  # the runtime already in the process
    ],
    ids=["versioned-before-link", "loaded-first"],
)
def test_runtime_choice_and_completed_copy_with_stub_runtimes(tmp_path, preloaded, expected):
    libs = tmp_path / "lib"
    native_stubs.cudart(libs, "libcudart.so.13")
    native_stubs.cudart(libs, "libcudart.so.12")
    # The toolkit's development link, of yet another release.
    native_stubs.cudart(libs, "libcudart.so", soname="libcudart.so.14")
    log = tmp_path / "calls.log"
    code = _COPY_WITH_STUBS.replace("sys.argv[1:]", repr(preloaded))
    result = native_stubs.run_python(code, libs, log, STUB_CC="7.5")

    # The stub completes a copy only when the stream is synchronised.
    assert result == {"dst": list(range(1, 9)), "cc": [7, 5]}
    calls = native_stubs.logged(log)
    assert {line.split()[0] for line in calls} == {expected}
    copy = calls.index(f"{expected} cudaMemcpy 8 4")
    assert calls[copy + 1] == f"{expected} cudaStreamSynchronize"

"""Stub CUDA runtime and TensorRT libraries, compiled with the system C
compiler, so that the native loader's real ``dlopen`` path runs on hosts
without a GPU.

Each stub has its own soname and logs its calls, tagged with its name, to the
file named by ``STUB_LOG``. The CUDA stub keeps each copy pending until the
next synchronisation, as a device-to-device ``cudaMemcpy`` may; ``STUB_CC``
("major.minor") sets the compute capability it reports.
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

_CUDART = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void log_call(const char *call) {
  const char *path = getenv("STUB_LOG");
  FILE *f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, "%s %s\n", STUB_TAG, call);
  fclose(f);
}

static void *pending_dst;
static const void *pending_src;
static size_t pending_count;

static void complete(void) {
  if (pending_count) memmove(pending_dst, pending_src, pending_count);
  pending_count = 0;
}

int cudaMemcpy(void *dst, const void *src, size_t count, int kind) {
  char line[64];
  snprintf(line, sizeof line, "cudaMemcpy %zu %d", count, kind);
  log_call(line);
  complete();
  pending_dst = dst;
  pending_src = src;
  pending_count = count;
  return 0;
}
int cudaStreamSynchronize(void *stream) { (void)stream; log_call("cudaStreamSynchronize"); complete(); return 0; }
int cudaDeviceSynchronize(void) { log_call("cudaDeviceSynchronize"); complete(); return 0; }
int cudaGetDeviceCount(int *count) { log_call("cudaGetDeviceCount"); *count = 1; return 0; }
int cudaGetDevice(int *device) { log_call("cudaGetDevice"); *device = 0; return 0; }
int cudaDeviceGetAttribute(int *value, int attribute, int device) {
  int major = 8, minor = 0;
  const char *cc = getenv("STUB_CC");
  (void)device;
  if (cc) sscanf(cc, "%d.%d", &major, &minor);
  log_call("cudaDeviceGetAttribute");
  if (attribute == 75) { *value = major; return 0; }
  if (attribute == 76) { *value = minor; return 0; }
  return 1;
}
const char *cudaGetErrorString(int error) { (void)error; return "stub error"; }
"""

_NVINFER = r"""
int getInferLibVersion(void) { return STUB_VERSION; }
"""


def compiler() -> str:
    found = shutil.which("cc") or shutil.which("gcc")
    if found is None:
        pytest.skip("no C compiler")
    return found


def _compile(source: str, directory: Path, file_name: str, soname: str, defines: dict) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    c_file = directory / f"{file_name}.c"
    c_file.write_text(source)
    target = directory / file_name
    flags = [f"-D{name}={value}" for name, value in defines.items()]
    subprocess.run(
        [compiler(), "-shared", "-fPIC", f"-Wl,-soname,{soname}", *flags, "-o", str(target), str(c_file)],
        check=True, capture_output=True,
    )
    return target


def cudart(directory: Path, file_name: str, soname: str | None = None) -> Path:
    """A stub CUDA runtime named ``file_name``, tagged with it in the log."""
    return _compile(_CUDART, directory, file_name, soname or file_name, {"STUB_TAG": f'"{file_name}"'})


def nvinfer(directory: Path, file_name: str, version: int, soname: str | None = None) -> Path:
    """A stub libnvinfer whose getInferLibVersion gives ``version``."""
    return _compile(_NVINFER, directory, file_name, soname or file_name, {"STUB_VERSION": str(version)})


def run_python(code: str, library_dir: Path, log: Path, **env) -> dict:
    """Runs ``code`` in a fresh interpreter with ``library_dir`` first on the
    library path; the code prints one JSON document, which is returned."""
    environment = dict(os.environ)
    environment.update(
        LD_LIBRARY_PATH=os.pathsep.join(filter(None, [str(library_dir), os.environ.get("LD_LIBRARY_PATH")])),
        STUB_LOG=str(log),
        **env,
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def logged(log: Path) -> list[str]:
    return log.read_text().splitlines() if log.exists() else []

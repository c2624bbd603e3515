#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace morvane::python {

// A str, bytes or os.PathLike as the file system's bytes (undecodable names too).
inline std::string fs_path(nanobind::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nanobind::python_error();
  nanobind::bytes bytes = nanobind::steal<nanobind::bytes>(encoded);
  return std::string(bytes.c_str(), bytes.size());
}

void bind_md5(nanobind::module_& m);
void bind_checksum(nanobind::module_& m);
void bind_cuda(nanobind::module_& m);
void bind_calibration(nanobind::module_& m);
void bind_arrays(nanobind::module_& m);
void bind_onnx_file(nanobind::module_& m);

}  // namespace morvane::python

#pragma once

#include <nanobind/nanobind.h>

namespace morvane::python {

void bind_md5(nanobind::module_& m);
void bind_checksum(nanobind::module_& m);
void bind_cuda(nanobind::module_& m);
void bind_calibration(nanobind::module_& m);
void bind_arrays(nanobind::module_& m);
void bind_onnx_file(nanobind::module_& m);

}  // namespace morvane::python

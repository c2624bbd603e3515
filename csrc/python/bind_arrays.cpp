#include <cstdint>

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include "bindings.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_arrays(nb::module_& m) {
  if (_import_array() < 0) throw nb::python_error();

  // ndarray.ctypes.data builds a ctypes helper object on every read; this reads
  // the data pointer straight from the array.
  m.def(
      "array_address",
      [](nb::handle array) -> std::uintptr_t {
        if (!PyArray_Check(array.ptr())) {
          throw nb::type_error("array_address() expects a numpy.ndarray");
        }
        return reinterpret_cast<std::uintptr_t>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
      },
      nb::arg("array"), "Address of the first element of a numpy array's data.");
}

}  // namespace morvane::python

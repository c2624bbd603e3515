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

  // What a binding of an array's memory depends on, in one call (the same
  // through attributes costs five lookups and a flags object).
  m.def(
      "array_layout",
      [](nb::handle array) -> nb::object {
        if (!PyArray_Check(array.ptr())) {
          throw nb::type_error("array_layout() expects a numpy.ndarray");
        }
        auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
        const int nd = PyArray_NDIM(a);
        PyObject* shape = PyTuple_New(nd);
        PyObject* strides = PyTuple_New(nd);
        if (shape == nullptr || strides == nullptr) {
          Py_XDECREF(shape);
          Py_XDECREF(strides);
          throw nb::python_error();
        }
        nb::object shape_obj = nb::steal(shape), strides_obj = nb::steal(strides);
        for (int i = 0; i < nd; ++i) {
          PyObject* dim = PyLong_FromSsize_t(PyArray_DIM(a, i));
          PyObject* stride = PyLong_FromSsize_t(PyArray_STRIDE(a, i));
          if (dim == nullptr || stride == nullptr) {
            Py_XDECREF(dim);
            Py_XDECREF(stride);
            throw nb::python_error();
          }
          PyTuple_SET_ITEM(shape, i, dim);
          PyTuple_SET_ITEM(strides, i, stride);
        }
        return nb::make_tuple(
            reinterpret_cast<std::uintptr_t>(PyArray_DATA(a)), shape_obj, strides_obj,
            nb::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(a))),
            PyArray_FLAGS(a) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE));
      },
      nb::arg("array"),
      "(address, shape, strides, dtype, flags) of a numpy array: its memory, layout, "
      "element type and C-contiguous, aligned and writeable flags.");
}

}  // namespace morvane::python

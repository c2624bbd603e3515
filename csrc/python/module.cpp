#include <Python.h>

#include <cstring>

#include "bindings.hpp"
#include "morvane/errors.hpp"

namespace nb = nanobind;

NB_MODULE(_core, m) {
  m.doc() = "Native core of morvane: digests, file checksums, device copies, calibration-table codecs, array addresses, buffer keys of bindings, host copies of DLPack tensors and ONNX file checks.";

  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const morvane::FileError& e) {
      // OSError(errno, strerror, filename) picks the matching subclass
      // (FileNotFoundError, IsADirectoryError, PermissionError, ...).
      nb::object filename = nb::steal(
          PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
      if (!filename.is_valid()) return;
      nb::object err = nb::steal(PyObject_CallFunction(
          PyExc_OSError, "isO", e.error_number(), std::strerror(e.error_number()), filename.ptr()));
      if (err.is_valid()) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      }
    } catch (const morvane::FormatError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  morvane::python::bind_md5(m);
  morvane::python::bind_checksum(m);
  morvane::python::bind_cuda(m);
  morvane::python::bind_calibration(m);
  morvane::python::bind_arrays(m);
  morvane::python::bind_onnx_file(m);
}

/*
 * Defines the _core extension module. Its initialiser creates the NotRegularFileError class,
 * registers a translator that turns the library's C++ exceptions into Python ones, and then lets
 * each bind function add its part. The translator serves the functions of all those parts, so they
 * can let library errors escape.
 */
#include <Python.h>

#include <cstring>

#include "bindings.hpp"
#include "morvane/errors.hpp"

namespace nb = nanobind;

NB_MODULE(_core, m) {
  m.doc() = "Native core of morvane: digests, file checksums, device copies, calibration-table codecs, array addresses, buffer keys of bindings, host copies of DLPack tensors and ONNX file checks.";

  // An OSError with the path as `filename` and its st_mode as `mode` (errno
  // EISDIR for a directory, else EINVAL); the module keeps the class for the
  // life of the process.
  PyObject* not_regular = PyErr_NewExceptionWithDoc(
      "morvane._core.NotRegularFileError",
      "A path names no regular file (a directory, FIFO, device or socket): nothing was read, nothing waited for. "
      "Its filename is the path, its mode the st_mode of what it names.",
      PyExc_OSError, nullptr);
  if (not_regular == nullptr) throw nb::python_error();
  // The attribute takes a reference of its own. The one from the creation call is not given back,
  // which keeps the translator's payload pointer valid.
  m.attr("NotRegularFileError") = nb::handle(not_regular);

  nb::register_exception_translator([](const std::exception_ptr& p, void* payload) {
    try {
      // Rethrowing is how the stored exception's type is found; a type that no handler below
      // matches leaves this function and goes on to nanobind's other translators.
      std::rethrow_exception(p);
    } catch (const morvane::NotRegularFileError& e) {
      nb::handle cls(static_cast<PyObject*>(payload));
      nb::object filename = nb::steal(
          PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
      // A failed conversion has already set a Python error, so returning here reports that one
      // instead. The same holds for the early returns below.
      if (!filename.is_valid()) return;
      nb::object err = nb::steal(
          PyObject_CallFunction(cls.ptr(), "isO", e.error_number(), "not a regular file", filename.ptr()));
      if (!err.is_valid()) return;
      nb::object mode = nb::steal(PyLong_FromUnsignedLong(e.mode()));
      // The mode must be set on the instance before it is raised, since the constructor arguments
      // carry just errno, message and filename.
      if (!mode.is_valid() || PyObject_SetAttrString(err.ptr(), "mode", mode.ptr()) != 0) return;
      PyErr_SetObject(cls.ptr(), err.ptr());
    } catch (const morvane::FileError& e) {
      // OSError(errno, strerror, filename) picks the matching subclass
      // (FileNotFoundError, IsADirectoryError, PermissionError, ...).
      nb::object filename = nb::steal(
          PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
      if (!filename.is_valid()) return;
      nb::object err = nb::steal(PyObject_CallFunction(
          PyExc_OSError, "isO", e.error_number(), std::strerror(e.error_number()), filename.ptr()));
      if (err.is_valid()) {
        // Raises with the type of the instance, not PyExc_OSError: calling OSError with ENOENT,
        // for example, already yields a FileNotFoundError.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      }
    } catch (const morvane::FormatError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  }, not_regular);

  morvane::python::bind_md5(m);
  morvane::python::bind_checksum(m);
  morvane::python::bind_cuda(m);
  morvane::python::bind_calibration(m);
  morvane::python::bind_arrays(m);
  morvane::python::bind_onnx_file(m);
}

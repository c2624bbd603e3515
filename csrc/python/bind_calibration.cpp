/*
 * Exposes the text and FlatBuffers calibration codecs to Python by turning Python objects into C++
 * values and results back again. The table functions copy what they need out of Python objects or
 * view it, drop the GIL for the parsing or writing, and take it back before they build Python
 * results. Errors that need a particular Python exception are built here by hand; a FormatError
 * passes through to the translator that the module registers.
 */
#include <Python.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "morvane/calib_flatbuffers.hpp"
#include "morvane/calib_text.hpp"

namespace nb = nanobind;

namespace morvane::python {
namespace {

// Goes through the C API so that a failed insert surfaces as the pending Python error. A name that
// occurs twice keeps its first position in the dict but ends up with the last threshold.
nb::dict to_dict(const std::vector<CalibrationEntry>& entries) {
  nb::dict table;
  for (const auto& [name, threshold] : entries) {
    nb::str key(name.data(), name.size());
    nb::float_ value(threshold);
    if (PyDict_SetItem(table.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return table;
}

// Copies the bytes into a string that owns them, so the caller can go on without the GIL. The
// explicit length keeps embedded NUL bytes. Needs the GIL and an index below the list's length.
std::string bytes_item(const nb::list& items, std::size_t i, const char* what) {
  nb::handle item = items[i];
  if (!PyBytes_Check(item.ptr())) {
    throw nb::type_error((std::string(what) + " must be bytes").c_str());
  }
  return std::string(PyBytes_AS_STRING(item.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())));
}

}  // namespace

void bind_calibration(nb::module_& m) {
  m.def("calib_float_to_hex", &float_to_hex, nb::arg("value"),
        "TensorRT table code of a threshold: hex bit pattern of the nearest float32.");

  m.def("calib_hex_to_float", &hex_to_float, nb::arg("code"),
        "Threshold of a TensorRT table code (hex float32 bit pattern).");

  m.def(
      "calib_split_tensorrt",
      [](std::string_view text) {
        std::vector<TensorrtLine> lines;
        {
          // No Python object may be touched in this scope. The parsed lines own their strings, so
          // they stay valid once it ends.
          nb::gil_scoped_release release;
          lines = split_tensorrt_table(text);
        }
        nb::list out;
        for (const auto& line : lines) {
          out.append(nb::make_tuple(line.line, nb::str(line.name.data(), line.name.size()),
                                    nb::str(line.code.data(), line.code.size())));
        }
        return out;
      },
      nb::arg("text"),
      "Entry lines (line number, name, code) of a TensorRT text calibration table; the "
      "header line is skipped.");

  m.def("calib_provider_threshold_text", &provider_threshold_text, nb::arg("text"),
        nb::arg("value"),
        "Threshold text that ONNX Runtime's TensorRT provider (std::stof) reads as the float32 "
        "of value: text itself or a longer one; None when there is none.");

  m.def(
      "calib_flatbuffers_encode",
      [](nb::list keys, nb::list values) {
        const std::size_t n = nb::len(keys);
        // Checked before the loop, which indexes both lists with the same i.
        if (nb::len(values) != n) throw nb::value_error("keys and values differ in length");
        std::vector<std::pair<std::string, std::string>> entries;
        entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          entries.emplace_back(bytes_item(keys, i, "keys"), bytes_item(values, i, "values"));
        }
        std::vector<std::uint8_t> buffer;
        {
          nb::gil_scoped_release release;
          buffer = write_flatbuffers_table(std::move(entries));
        }
        // Copies the finished buffer into a new bytearray, so the vector can go away when the
        // lambda returns.
        PyObject* out = PyByteArray_FromStringAndSize(
            reinterpret_cast<const char*>(buffer.data()), static_cast<Py_ssize_t>(buffer.size()));
        if (out == nullptr) throw nb::python_error();
        return nb::steal(out);
      },
      nb::arg("keys"), nb::arg("values"),
      "FlatBuffers calibration table (bytearray) from UTF-8 keys and threshold texts.");

  m.def(
      "calib_flatbuffers_decode",
      [](nb::bytes data) {
        std::vector<CalibrationEntry> entries;
        // The catch blocks run without the GIL, so they only store the exception; the Python
        // objects for it are made after the scope has closed.
        std::optional<KeyEncodingError> bad_key;
        std::optional<MissingFieldError> missing;
        {
          nb::gil_scoped_release release;
          try {
            entries = read_flatbuffers_table(static_cast<const std::uint8_t*>(data.data()),
                                             data.size());
          } catch (const KeyEncodingError& e) {
            bad_key = e;
          } catch (const MissingFieldError& e) {
            missing = e;
          }
        }
        // At most one of the two optionals is set, since a single read throws once. Entries read
        // before the failure are not returned.
        if (missing) {
          // RuntimeError with ONNX Runtime's own text; the element goes in a note.
          nb::object error = nb::handle(PyExc_RuntimeError)(missing->what());
          error.attr("add_note")(missing->detail());
          PyErr_SetObject(PyExc_RuntimeError, error.ptr());
          throw nb::python_error();
        }
        if (bad_key) {
          // Let Python's own decoder raise its UnicodeDecodeError.
          const std::string& key = bad_key->key();
          PyObject* decoded =
              PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
          // The usual way out: the decoder refuses the key and its UnicodeDecodeError is passed
          // on. Should it accept the key after all, the result is released and a FormatError
          // reports the problem instead.
          if (decoded == nullptr) throw nb::python_error();
          Py_DECREF(decoded);
          throw FormatError(bad_key->what());
        }
        return to_dict(entries);
      },
      nb::arg("data"),
      "Mapping name -> threshold of a FlatBuffers calibration table, in vector order.");
}

}  // namespace morvane::python

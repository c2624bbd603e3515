#include <cstdint>
#include <cstring>
#include <vector>

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include "bindings.hpp"

namespace nb = nanobind;

namespace morvane::python {

namespace {

// DLPack's unversioned exchange structures (dlpack.h, ABI-stable).
struct DLDevice {
  int32_t device_type;
  int32_t device_id;
};
struct DLDataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};
struct DLTensor {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;
  uint64_t byte_offset;
};
struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor*);
};

constexpr int32_t kDLCPU = 1;
// Copies from this size on run without the GIL: below it, releasing and
// taking it back costs more than the copy.
constexpr size_t kUnlockedCopyBytes = 64 * 1024;

// The numpy type number of a DLPack element type, or -1 for one numpy lacks
// (bfloat16, float8, sub-byte integers, vectors).
int numpy_type_of(DLDataType t) {
  if (t.lanes != 1) return -1;
  switch (t.code) {
    case 0:  // kDLInt
      switch (t.bits) {
        case 8: return NPY_INT8;
        case 16: return NPY_INT16;
        case 32: return NPY_INT32;
        case 64: return NPY_INT64;
      }
      return -1;
    case 1:  // kDLUInt
      switch (t.bits) {
        case 8: return NPY_UINT8;
        case 16: return NPY_UINT16;
        case 32: return NPY_UINT32;
        case 64: return NPY_UINT64;
      }
      return -1;
    case 2:  // kDLFloat
      switch (t.bits) {
        case 16: return NPY_FLOAT16;
        case 32: return NPY_FLOAT32;
        case 64: return NPY_FLOAT64;
      }
      return -1;
    case 5:  // kDLComplex
      switch (t.bits) {
        case 64: return NPY_COMPLEX64;
        case 128: return NPY_COMPLEX128;
      }
      return -1;
    case 6:  // kDLBool
      return t.bits == 8 ? NPY_BOOL : -1;
  }
  return -1;
}

// Whether strides (in elements) describe a dense row-major layout.
bool row_major(const DLTensor& t) {
  if (t.strides == nullptr) return true;
  for (int i = 0; i < t.ndim; ++i) {
    if (t.shape[i] == 0) return true;  // no element: any strides do
  }
  int64_t expected = 1;
  for (int i = t.ndim - 1; i >= 0; --i) {
    if (t.shape[i] != 1 && t.strides[i] != expected) return false;
    expected *= t.shape[i];
  }
  return true;
}

// One bound value of a BufferKey: the object and what its binding depends on.
// A numpy array's layout is read from the array itself; any other value's by
// calling its layout function.
struct KeyEntry {
  nb::object value;
  bool is_array = false;
  // A numpy array: address, dimensions then strides, element type and flags.
  void* data = nullptr;
  std::vector<npy_intp> dims_and_strides;
  nb::object descr;
  int flags = 0;
  // Any other value: layout_of(value) must compare equal to layout.
  nb::object layout_of;
  nb::object layout;
};

constexpr int kLayoutFlags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE;

void snapshot_array(KeyEntry& entry, PyArrayObject* a) {
  entry.is_array = true;
  entry.data = PyArray_DATA(a);
  const int nd = PyArray_NDIM(a);
  entry.dims_and_strides.assign(PyArray_DIMS(a), PyArray_DIMS(a) + nd);
  entry.dims_and_strides.insert(entry.dims_and_strides.end(), PyArray_STRIDES(a), PyArray_STRIDES(a) + nd);
  entry.descr = nb::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
  entry.flags = PyArray_FLAGS(a) & kLayoutFlags;
}

bool same_array_layout(const KeyEntry& entry, PyArrayObject* a) {
  const int nd = PyArray_NDIM(a);
  if (PyArray_DATA(a) != entry.data || static_cast<size_t>(2 * nd) != entry.dims_and_strides.size() ||
      (PyArray_FLAGS(a) & kLayoutFlags) != entry.flags) {
    return false;
  }
  const size_t bytes = static_cast<size_t>(nd) * sizeof(npy_intp);
  if (nd != 0 && (std::memcmp(PyArray_DIMS(a), entry.dims_and_strides.data(), bytes) != 0 ||
                  std::memcmp(PyArray_STRIDES(a), entry.dims_and_strides.data() + nd, bytes) != 0)) {
    return false;
  }
  PyObject* descr = reinterpret_cast<PyObject*>(PyArray_DESCR(a));
  if (descr == entry.descr.ptr()) return true;
  const int equal = PyObject_RichCompareBool(descr, entry.descr.ptr(), Py_EQ);
  if (equal < 0) throw nb::python_error();
  return equal == 1;
}

// Whether `given` is the entry's object with the layout it had.
bool holds(const KeyEntry& entry, PyObject* given) {
  if (given != entry.value.ptr()) return false;
  if (entry.is_array) return same_array_layout(entry, reinterpret_cast<PyArrayObject*>(given));
  nb::object layout = nb::steal(PyObject_CallOneArg(entry.layout_of.ptr(), given));
  if (!layout.is_valid()) throw nb::python_error();
  const int equal = PyObject_RichCompareBool(layout.ptr(), entry.layout.ptr(), Py_EQ);
  if (equal < 0) throw nb::python_error();
  return equal == 1;
}

// The objects a binding was made for, by name, with their layouts: tells in one
// call whether a later call passes exactly those objects, laid out as they were.
class BufferKey {
 public:
  BufferKey(nb::tuple names, nb::sequence values, nb::sequence layouts, bool whole) : whole_(whole) {
    const size_t n = names.size();
    if (nb::len(values) != n || nb::len(layouts) != n) {
      throw nb::value_error("BufferKey() needs one value and one layout per name");
    }
    entries_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      nb::object name = names[i];
      if (!PyUnicode_CheckExact(name.ptr())) throw nb::type_error("BufferKey() names must be str");
      names_.push_back(name);
      KeyEntry& entry = entries_[i];
      entry.value = values[i];
      nb::object layout = layouts[i];
      if (layout.is_none()) {
        if (!PyArray_Check(entry.value.ptr())) {
          throw nb::type_error("BufferKey() reads the layout of numpy arrays only; give others a layout");
        }
        snapshot_array(entry, reinterpret_cast<PyArrayObject*>(entry.value.ptr()));
      } else {
        if (!PyTuple_Check(layout.ptr()) || PyTuple_GET_SIZE(layout.ptr()) != 2) {
          throw nb::type_error("BufferKey() layouts are None or (layout_of, layout)");
        }
        entry.layout_of = nb::borrow(PyTuple_GET_ITEM(layout.ptr(), 0));
        entry.layout = nb::borrow(PyTuple_GET_ITEM(layout.ptr(), 1));
      }
    }
  }

  bool matches(nb::handle given_handle) const {
    PyObject* given = given_handle.ptr();
    const Py_ssize_t n = static_cast<Py_ssize_t>(entries_.size());
    if (PyList_CheckExact(given) || PyTuple_CheckExact(given)) {
      if (!whole_ || Py_SIZE(given) != n) return false;
      // A layout function may run Python code: each item is read anew and held.
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (Py_SIZE(given) != n) return false;
        nb::object item = nb::borrow(PyList_CheckExact(given) ? PyList_GET_ITEM(given, i)
                                                              : PyTuple_GET_ITEM(given, i));
        if (!holds(entries_[i], item.ptr())) return false;
      }
      return true;
    }
    if (PyDict_CheckExact(given)) {
      if (PyDict_GET_SIZE(given) != n) return false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::borrow(PyDict_GetItemWithError(given, names_[i].ptr()));
        if (!item.is_valid()) {
          if (PyErr_Occurred()) throw nb::python_error();
          return false;
        }
        if (!holds(entries_[i], item.ptr())) return false;
      }
      return true;
    }
    return whole_ && n == 1 && holds(entries_[0], given);
  }

 private:
  std::vector<nb::object> names_;
  std::vector<KeyEntry> entries_;
  bool whole_;
};

}  // namespace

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

  // The flags object and the dtype that the same test reads in Python cost
  // more than the binding's other checks together.
  m.def(
      "array_in_place",
      [](nb::handle array, bool writeable) -> bool {
        if (!PyArray_Check(array.ptr())) {
          throw nb::type_error("array_in_place() expects a numpy.ndarray");
        }
        auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
        return PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a) &&
               (!writeable || PyArray_ISWRITEABLE(a));
      },
      nb::arg("array"), nb::arg("writeable"),
      "Whether an engine can read the array's memory as it is (C-contiguous, aligned, in native "
      "byte order) and, with writeable, also write it.");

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

  // One call for what value.numpy().copy() does in three steps (a view with
  // its keep-alive capsule, the copy, the device check before it).
  m.def(
      "dlpack_host_copy",
      [](nb::handle value) -> nb::object {
        static PyObject* method = PyUnicode_InternFromString("__dlpack__");
        if (method == nullptr) throw nb::python_error();
        nb::object capsule = nb::steal(PyObject_CallMethodNoArgs(value.ptr(), method));
        if (!capsule.is_valid()) throw nb::python_error();
        if (!PyCapsule_IsValid(capsule.ptr(), "dltensor")) return nb::none();
        auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), "dltensor"));
        const DLTensor& t = managed->dl_tensor;
        const int type = numpy_type_of(t.dtype);
        if (t.device.device_type != kDLCPU || type < 0 || t.ndim < 0 || t.ndim > NPY_MAXDIMS ||
            !row_major(t)) {
          return nb::none();
        }
        npy_intp dims[NPY_MAXDIMS];
        for (int i = 0; i < t.ndim; ++i) dims[i] = static_cast<npy_intp>(t.shape[i]);
        PyObject* array = PyArray_SimpleNew(t.ndim, dims, type);
        if (array == nullptr) throw nb::python_error();
        const auto nbytes = static_cast<size_t>(PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(array)));
        void* destination = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
        const char* source = static_cast<const char*>(t.data) + t.byte_offset;
        if (nbytes >= kUnlockedCopyBytes) {
          // The capsule keeps the source alive and nothing else sees the
          // array yet: other threads may run meanwhile, as numpy's copy lets them.
          nb::gil_scoped_release unlocked;
          std::memcpy(destination, source, nbytes);
        } else if (nbytes != 0) {
          std::memcpy(destination, source, nbytes);
        }
        // The unconsumed capsule's destructor releases the producer's tensor.
        return nb::steal(array);
      },
      nb::arg("value"),
      "A numpy array that owns a copy of the tensor value.__dlpack__() exports, "
      "or None unless that tensor is dense, row-major, in host memory and of an "
      "element type numpy has (no bfloat16, float8 or sub-byte types).");

  nb::class_<BufferKey>(
      m, "BufferKey",
      "The objects a binding was made for, by name, and their layouts. ``layouts`` holds, per value, "
      "None for a numpy array (its address, shape, strides, element type and C-contiguous, aligned "
      "and writeable flags are read from it) or a pair (layout_of, layout): layout_of(value) must "
      "compare equal to layout. ``whole``: the names are all of the model's, in its order, so that "
      "the values may also come as a list or tuple in that order or, for one name, as the value "
      "itself.")
      .def(nb::init<nb::tuple, nb::sequence, nb::sequence, bool>(), nb::arg("names"), nb::arg("values"),
           nb::arg("layouts"), nb::arg("whole"))
      .def("matches", &BufferKey::matches, nb::arg("given").none(),
           "Whether ``given`` (a dict by name, or as ``whole`` allows a list, tuple or single value) "
           "holds exactly the key's objects, each with the layout it had.");
}

}  // namespace morvane::python

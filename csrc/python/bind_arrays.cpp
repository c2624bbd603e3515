#include <cstdint>
#include <cstring>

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
}

}  // namespace morvane::python

#include "bindings.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_calibration(nb::module_& /*m*/) {}

}  // namespace morvane::python

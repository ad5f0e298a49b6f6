// Builds of the library without rate control.
#include "binding.h"

namespace korvanta_py {

void BindRate(pybind11::module_& m) { m.attr("HAVE_RATE") = false; }

}  // namespace korvanta_py

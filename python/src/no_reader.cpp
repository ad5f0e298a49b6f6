// Builds of the library without the random-access reader.
#include "binding.h"

namespace korvanta_py {

void BindReader(pybind11::module_& m) { m.attr("HAVE_READER") = false; }

}  // namespace korvanta_py

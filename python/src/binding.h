// Shared pieces of the extension module.
#ifndef KORVANTA_PYTHON_BINDING_H
#define KORVANTA_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace korvanta_py {

// Raised to Python as korvanta.KorvantaError.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// What a file form of the codec reports on failure, after the source's name.
extern const char kCompressFailed[];
extern const char kDecompressFailed[];

// Adds the Reader class when the library has the random-access reader.
void BindReader(pybind11::module_& m);
// Adds the target-PSNR entry points when the library has rate control.
void BindRate(pybind11::module_& m);
// Adds the image import and export when the library was built with them.
void BindImport(pybind11::module_& m);

}  // namespace korvanta_py

#endif

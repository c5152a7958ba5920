// Test-only module that the kit refuses to load: its body binds the declared
// parameters in the wrong order.
#include "kit/kit.hpp"

namespace {

KIT_BODY(scale, factor, image) { return kit::tuple({image, factor}); }
kit::fn_spec scale_def() { return {"scale", {kit::arg("image"), kit::arg("factor")}, scale}; }

void exec(PyObject* m) { kit::def(m, scale_def()); }

}  // namespace

KIT_MODULE(_kit_probe_misbound, exec, "Test-only module that the kit refuses to load.")

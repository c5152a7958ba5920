// mirn_sdk._kit is made in src/kit/function_type.cpp, beside the function type
// it holds; this file only names its entry point.
#include "kit/kit.hpp"

namespace kit::detail {
PyObject* init_shared_module();
}

PyMODINIT_FUNC PyInit__kit(void) { return kit::detail::init_shared_module(); }

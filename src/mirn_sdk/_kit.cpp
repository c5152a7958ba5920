// The kit's shared runtime, one extension for the whole package: it holds the
// one function type and makes every kit function (see src/kit/function_type.cpp).
#include "kit/kit.hpp"

namespace kit::detail {
PyObject* init_shared_module();
}

PyMODINIT_FUNC PyInit__kit(void) { return kit::detail::init_shared_module(); }

// Client.verify_callback: the Python method.
#pragma once

#include "module/python.hpp"

namespace zentov::py {

PyObject* Client_verify_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zentov::py

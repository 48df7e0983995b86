// Client.create_payment: the Python method.
#pragma once

#include "module/python.hpp"

namespace zentov::py {

PyObject* Client_create_payment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zentov::py

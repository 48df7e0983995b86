// The module's entry point: PyInit_zentov_pay and the module body. The one
// file of module/ that includes the class files, to add their classes.
#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "client/client_type.hpp"
#include "module/class_type.hpp"
#include "module/errors.hpp"
#include "results/order_status.hpp"
#include "results/payment_result.hpp"

namespace zentov::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zentov_pay",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;  // created once, kept for the process

/// Appends `name` to __all__ (creating the list on first use), then sets the attribute.
Status add_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetch_error();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return fetch_error();
  if (PyModule_AddObjectRef(module, name, value) < 0) return fetch_error();
  return {};
}

Status module_body(PyObject* module) {
  for (ClassType* c : {&client_class, &payment_result_class, &order_status_class}) {
    ZP_TRY(type, c->ensure());
    ZP_CHECK(add_attribute(module, c->name(), reinterpret_cast<PyObject*>(type)));
  }
  Ref version = Ref::steal(PyUnicode_FromString(ZENTOV_PAY_VERSION));
  if (!version) return fetch_error();
  return add_attribute(module, "__version__", version.get());
}

#ifndef Py_GIL_DISABLED
/// Whether the running interpreter lays out objects as this build does. A
/// stable-ABI build assumes the header of an interpreter with the GIL; a
/// free-threaded one (3.13t, 3.14t) still loads .abi3.so files, but its
/// header is larger, so every object field would be read at the wrong
/// offset. Only calls are made here, no field is read: on failure the
/// ImportError is set and false returned.
bool object_layout_matches() {
  Ref size = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__basicsize__"));
  if (!size) return false;
  const Py_ssize_t basic_size = PyLong_AsSsize_t(size.get());
  if (basic_size == -1 && PyErr_Occurred() != nullptr) return false;
  if (basic_size == static_cast<Py_ssize_t>(sizeof(PyObject))) return true;
  PyErr_SetString(PyExc_ImportError,
                  "this zentov_pay is the stable-ABI (abi3) build for CPython with the GIL and cannot be loaded "
                  "by a free-threaded CPython; install a build made for this interpreter (cp313t, cp314t) or build "
                  "it from source with this interpreter");
  return false;
}
#endif

PyObject* init_module() {
#ifndef Py_GIL_DISABLED
  if (!object_layout_matches()) return nullptr;
#endif
  return guard([]() -> Result<Ref> {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return fetch_error();
    int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      return make_error(PyExc_ImportError,
                        "zentov_pay does not support sub-interpreters: it is already loaded in another interpreter");
    }
    if (module_object != nullptr) return Ref::borrow(module_object);
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return fetch_error();
#ifdef Py_GIL_DISABLED
    // Runs without the GIL: see Note [Free threading] in python.hpp.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return fetch_error();
#endif
    ZP_CHECK(module_body(module.get()));
    module_object = Ref::borrow(module.get()).release();
    return module;
  });
}

}  // namespace
}  // namespace zentov::py

PyMODINIT_FUNC PyInit_zentov_pay(void) { return zentov::py::init_module(); }

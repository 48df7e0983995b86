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

PyObject* init_module() {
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
    ZP_CHECK(module_body(module.get()));
    module_object = Ref::borrow(module.get()).release();
    return module;
  });
}

}  // namespace
}  // namespace zentov::py

PyMODINIT_FUNC PyInit_zentov_pay(void) { return zentov::py::init_module(); }

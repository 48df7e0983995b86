// Creation and caching of the three heap types.
#include "module/types.hpp"

#include <string>

#include "client/client_type.hpp"
#include "module/errors.hpp"
#include "results/order_status.hpp"
#include "results/payment_result.hpp"

namespace zentov::py {
namespace {

// Keeps one table row per TypeId whose type pointer starts null; ensure_type fills it from
// PyType_FromSpec on the first call and returns it unchanged after that. type_object wraps
// ensure_type for code that runs after import and stops the process if creation fails; the
// remaining functions are the shared allocation and tp_new slots.
struct TypeEntry {
  const char* name;
  PyType_Spec* (*type_spec)();
  PyTypeObject* type;
};

// Rows are indexed by the TypeId value, so their order must follow the enum: client 0,
// payment_result 1, order_status 2.
TypeEntry entries[] = {
    {"Client", client_type_spec, nullptr},
    {"PaymentResult", payment_result_type_spec, nullptr},
    {"OrderStatus", order_status_type_spec, nullptr},
};

TypeEntry& entry(TypeId id) { return entries[static_cast<int>(id)]; }

}  // namespace

Result<PyTypeObject*> ensure_type(TypeId id) {
  TypeEntry& e = entry(id);
  if (e.type == nullptr) {
    PyObject* type = PyType_FromSpec(e.type_spec());
    if (type == nullptr) return fetch_error();
    // Kept for the life of the process.
    e.type = reinterpret_cast<PyTypeObject*>(type);
  }
  return e.type;
}

PyTypeObject* type_object(TypeId id) {
  auto type = ensure_type(id);
  if (type.ok()) return type.value();
  restore_error(std::move(type).error());
  PyErr_Print();
  const std::string msg = std::string("failed to create type object for ") + entry(id).name;
  Py_FatalError(msg.c_str());
}

Result<PyObject*> allocate_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return fetch_error();
  return obj;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  Ref name = Ref::steal(PyType_GetName(type));
  // If the type's name cannot be fetched, that error is cleared and a TypeError with a placeholder
  // name is raised instead.
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace zentov::py

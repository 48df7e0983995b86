// Creation and caching of a class's heap type, and the slots classes share.
#include "module/class_type.hpp"

#include <cstring>
#include <string>

namespace zentov::py {

// Builds a class's heap type from its PyType_Spec on the first call to ensure and caches it in
// type_, so later calls return the same pointer. get wraps ensure for code that runs after import,
// and the free functions are the allocation and tp_new slots the classes share.
Result<PyTypeObject*> ClassType::ensure() {
  if (type_ == nullptr) {
    PyObject* type = PyType_FromSpec(&type_spec_);
    if (type == nullptr) return fetch_error();
    // Kept for the life of the process.
    type_ = reinterpret_cast<PyTypeObject*>(type);
  }
  return type_;
}

PyTypeObject* ClassType::get() {
  auto type = ensure();
  if (type.ok()) return type.value();
  // The captured error is put back as the pending exception so PyErr_Print can report it before
  // the process stops.
  restore_error(std::move(type).error());
  PyErr_Print();
  const std::string msg = std::string("failed to create type object for ") + name();
  Py_FatalError(msg.c_str());
}

const char* ClassType::name() const noexcept {
  // A spec name such as "zentov_pay.Client" yields "Client"; a name with no dot is returned whole.
  const char* dot = std::strrchr(type_spec_.name, '.');
  return dot == nullptr ? type_spec_.name : dot + 1;
}

Result<PyObject*> allocate_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return fetch_error();
  return obj;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace zentov::py

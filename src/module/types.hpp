// The process-wide type objects of the three classes, created once.
#pragma once

#include "module/result.hpp"

namespace zentov::py {

enum class TypeId { client, payment_result, order_status };

/// The type object, created and cached on first need (used by the module body).
Result<PyTypeObject*> ensure_type(TypeId id);

/// The type object for code that runs after a successful import, where it
/// always exists; if it cannot be created the process stops.
PyTypeObject* type_object(TypeId id);

/// Allocates an instance through the type's allocator (zeroed memory).
Result<PyObject*> allocate_instance(PyTypeObject* type);

/// Shared slots: deallocation that runs the C++ destructor of the payload,
/// and the tp_new of classes that Python cannot construct.
template <typename Object>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Object*>(self)->~Object();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of heap types own a reference to their type.
  Ref type_ref = Ref::steal(reinterpret_cast<PyObject*>(type));
}
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zentov::py

// What every class file builds its Python class with: the process-wide type
// object made once from the class's PyType_Spec, allocation and deallocation of
// instances, and the tp_new of classes that Python cannot construct.
#pragma once

#include "module/result.hpp"

namespace zentov::py {

/// One class's type object, made from its PyType_Spec on first need and kept for
/// the process. Each class file owns one; the entry point adds it to the module.
class ClassType {
 public:
  explicit constexpr ClassType(PyType_Spec& type_spec) noexcept : type_spec_(type_spec) {}
  ClassType(const ClassType&) = delete;
  ClassType& operator=(const ClassType&) = delete;

  /// The type object, made on first need (used by the module body).
  Result<PyTypeObject*> ensure();
  /// The type object for code that runs after a successful import, where it
  /// always exists; if it cannot be made the process stops.
  PyTypeObject* get();
  /// The class's name: the PyType_Spec name after the module prefix.
  [[nodiscard]] const char* name() const noexcept;

 private:
  PyType_Spec& type_spec_;
  PyTypeObject* type_ = nullptr;
};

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

// What every class file builds its Python class with: the process-wide type
// object made once from the class's PyType_Spec, allocation and deallocation of
// instances, and the tp_new of classes that Python cannot construct.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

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

/// Every instance's layout: the object header, then the class's plain C++
/// payload.
template <typename Payload>
struct Instance {
  PyObject ob_base;
  Payload payload;
};

/// The payload of `self`, an instance of a class whose payload is Payload.
template <typename Payload>
Payload& payload_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<Payload>*>(self)->payload;
}

/// Allocates an instance through the type's allocator (zeroed memory) and
/// returns the new reference, owned by the caller.
Result<PyObject*> allocate_instance(PyTypeObject* type);

/// A new instance of `type` (a class whose payload is Payload) holding `payload`.
template <typename Payload>
Result<Ref> new_instance(PyTypeObject* type, Payload payload) {
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  ZP_TRY(obj, allocate_instance(type));
  // The payload is moved into the zeroed memory by a move that cannot throw,
  // so no half-built instance is ever left; then 'obj' is owned by the Ref.
  std::construct_at(&payload_of<Payload>(obj), std::move(payload));
  return Ref::steal(obj);
}

/// Shared slots: deallocation that runs the payload's C++ destructor, and
/// the tp_new of classes that Python cannot construct.
template <typename Payload>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&payload_of<Payload>(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of heap types own a reference to their type.
  Ref type_ref = Ref::steal(reinterpret_cast<PyObject*>(type));
}
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zentov::py

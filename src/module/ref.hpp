// Ref: the one owning reference to a Python object. All raw reference
// counting lives here.
#pragma once

#include <utility>

#include "module/python.hpp"

namespace zentov::py {

/// Move-only owner of one strong reference. No implicit conversion to
/// PyObject*: hand-offs are spelled get() (borrow) or release() (give away).
class Ref {
 public:
  Ref() noexcept = default;
  /// Takes over a new reference (may be null, e.g. a failed API call).
  [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
  /// Adds a reference to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    // Once finalization has begun, a thread that the interpreter ends
    // unwinds through here without the GIL: the reference is then left,
    // never released unlocked. Note [Exiting threads]
    if (p_ != nullptr && Py_IsInitialized()) Py_DECREF(p_);
  }

  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  /// Gives the reference away; the caller now owns it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace zentov::py

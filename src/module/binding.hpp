// Argument binding and conversion for every Python-callable entry point,
// driven by one declarative table per callable, and the conversions between
// str and UTF-8 text.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "module/result.hpp"

namespace zentov::py {

inline constexpr std::size_t max_params = 6;

/// What a callable accepts: every parameter may be given by position or by
/// keyword; the first `required` must be given.
struct Signature {
  const char* owner;
  const char* name;
  std::array<const char*, max_params> params;
  std::size_t count;
  std::size_t required;
};

/// Bound arguments, borrowed from the caller; null marks an omitted one.
struct Bound {
  std::array<PyObject*, max_params> values{};
  PyObject* operator[](std::size_t i) const noexcept { return values[i]; }
};

/// Binding for the fast calling convention (METH_FASTCALL | METH_KEYWORDS).
Result<Bound> bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
/// Binding for tp_new: a positional tuple and an optional keyword dict.
Result<Bound> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

/// UTF-8 text of a str (or subclass); valid while `value` lives.
/// Refuses other types with "'<type>' object cannot be converted to 'PyString'".
Result<std::string_view> to_text(PyObject* value);

/// A new str holding the UTF-8 `text` (ill-formed bytes raise UnicodeDecodeError).
[[nodiscard]] inline Result<Ref> new_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

/// The module `name`, imported (or found in sys.modules).
[[nodiscard]] inline Result<Ref> import_module(const char* name) { return checked(PyImport_ImportModule(name)); }

/// `obj.name`, as a new reference.
[[nodiscard]] inline Result<Ref> attr(PyObject* obj, const char* name) {
  return checked(PyObject_GetAttrString(obj, name));
}

/// Conversions of one bound argument. A TypeError is re-raised as
/// "argument '<name>': <message>"; other exceptions pass unchanged.
Result<std::string_view> text_argument(const char* name, PyObject* value);
/// None (or omitted, null) means absent.
Result<std::optional<std::string_view>> optional_text_argument(const char* name, PyObject* value);
Result<double> float_argument(const char* name, PyObject* value);

}  // namespace zentov::py

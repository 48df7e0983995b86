// Argument binding and conversion for every Python-callable entry point,
// driven by one declarative table per callable, and the conversions between
// str and UTF-8 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "module/result.hpp"

namespace zentov::py {

inline constexpr std::size_t max_params = 6;

/// One parameter: its name and, when it may be omitted, its default.
struct Param {
  enum class Default : std::uint8_t { no_default, none, text };
  const char* name = nullptr;
  Default kind = Default::no_default;
  std::string_view text{};  // kind == text: the value used when omitted
};
/// A parameter that must be given.
constexpr Param required(const char* name) { return {name}; }
/// A parameter that may be omitted; omitted, it is None.
constexpr Param defaults_to_none(const char* name) { return {name, Param::Default::none}; }
/// A parameter that may be omitted; omitted, it is the text `value`.
constexpr Param defaults_to(const char* name, std::string_view value) { return {name, Param::Default::text, value}; }

/// What a callable accepts: every parameter may be given by position or by
/// keyword; the required ones come first. From this one table come the
/// binding messages, the defaults and the text signature of the docstring.
struct Signature {
  const char* owner;
  const char* name;  // "__new__" for the class itself
  std::array<Param, max_params> params{};
  std::size_t count = 0;
  std::size_t required = 0;
  std::string_view doc;  // the docstring after its signature line

  constexpr Signature(const char* owner_name, const char* callable, std::initializer_list<Param> list,
                      std::string_view docstring)
      : owner(owner_name), name(callable), count(list.size()), doc(docstring) {
    std::size_t i = 0;
    for (const Param& p : list) params[i++] = p;
    while (required < count && params[required].kind == Param::Default::no_default) ++required;
  }
};

namespace detail {

/// Writes "name($self, a, b=None, c=\"text\")\n--\n\n" and the doc to `out`
/// (when not null) and returns the length: the docstring CPython reads a
/// text signature from. The class itself is written as "Owner(...)".
constexpr std::size_t write_docstring(const Signature& sig, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (const char c : s) {
      if (out != nullptr) out[n] = c;
      ++n;
    }
  };
  const bool is_class = std::string_view(sig.name) == "__new__";
  put(is_class ? sig.owner : sig.name);
  put(is_class ? "(" : "($self");
  for (std::size_t i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    if (i > 0 || !is_class) put(", ");
    put(p.name);
    if (p.kind == Param::Default::none) put("=None");
    if (p.kind == Param::Default::text) {
      put("=\"");
      put(p.text);
      put("\"");
    }
  }
  put(")\n--\n\n");
  put(sig.doc);
  return n;
}

}  // namespace detail

/// The docstring of the callable `sig` describes, text signature first,
/// NUL-terminated, made at compile time.
template <const Signature& sig>
inline constexpr auto docstring = [] {
  std::array<char, detail::write_docstring(sig, nullptr) + 1> text{};
  detail::write_docstring(sig, text.data());
  return text;
}();

/// Bound arguments, borrowed from the caller; null marks an omitted one.
struct Bound {
  const Signature* sig = nullptr;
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

/// Conversions of the bound argument `i`, named by its parameter. A
/// TypeError is re-raised as "argument '<name>': <message>"; other
/// exceptions pass unchanged.
/// A str; omitted, the parameter's text default.
Result<std::string_view> text_argument(const Bound& args, std::size_t i);
/// A str, or absent when None or omitted.
Result<std::optional<std::string_view>> optional_text_argument(const Bound& args, std::size_t i);
Result<double> float_argument(const Bound& args, std::size_t i);

}  // namespace zentov::py

// Binding of positional and keyword arguments to parameters, and the
// conversions of bound values, with the exact TypeError texts.
#include "module/binding.hpp"

#include <stdexcept>
#include <string>

#include "module/errors.hpp"

namespace zentov::py {
namespace {

std::string full_name(const Signature& sig) {
  return std::string(sig.owner) + "." + sig.name + "()";
}

// For query_order, where required equals count, two positionals give "Client.query_order() takes 1
// positional arguments but 2 were given"; a signature with defaults says "from R to N" instead.
[[gnu::cold]] Error too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::string msg = full_name(sig) + " takes ";
  if (sig.required == sig.count) {
    msg += std::to_string(sig.count);
  } else {
    msg += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
  }
  msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return type_error(msg);
}

[[gnu::cold]] Error keyword_error(const Signature& sig, const char* what, PyObject* keyword) {
  // The keyword may hold anything a str can, so the message is formatted by
  // the interpreter rather than through UTF-8.
  Ref msg = Ref::steal(PyUnicode_FromFormat("%s %s '%U'", full_name(sig).c_str(), what, keyword));
  // If formatting fails, the interpreter's own error is returned rather than a TypeError.
  if (!msg) return fetch_error();
  return error_from_text(PyExc_TypeError, msg.get());
}

// Only slots below sig.required are looked at; with three missing the list reads 'a', 'b', and
// 'c', and with two it reads 'a' and 'b'.
[[gnu::cold]] Error missing_required(const Signature& sig, const Bound& bound) {
  std::array<const char*, max_params> missing{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (bound[i] == nullptr) missing[k++] = sig.params[i].name;
  }
  std::string list;
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) list += (k == 2) ? " and " : (i + 1 == k ? ", and " : ", ");
    list += std::string("'") + missing[i] + "'";
  }
  return type_error(full_name(sig) + " missing " + std::to_string(k) + " required positional " +
                    (k == 1 ? "argument" : "arguments") + ": " + list);
}

// The keyword is compared with each parameter name in turn. A slot already filled, positionally or
// by an earlier keyword, gives "got multiple values", and a name matching none gives "got an
// unexpected keyword argument".
Status bind_keyword(const Signature& sig, Bound& bound, PyObject* keyword, PyObject* value) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i].name) != 0) continue;
    if (bound.values[i] != nullptr) return keyword_error(sig, "got multiple values for argument", keyword);
    bound.values[i] = value;
    return {};
  }
  return keyword_error(sig, "got an unexpected keyword argument", keyword);
}

// The scan is needed only with fewer positionals than required, because otherwise positionals
// alone fill slots 0..required-1; keywords may still have filled the gaps, so an error comes only
// on a null slot.
Result<Bound> finish(const Signature& sig, Bound& bound, Py_ssize_t nargs) {
  if (static_cast<std::size_t>(nargs) < sig.required) {
    for (std::size_t i = 0; i < sig.required; ++i) {
      if (bound[i] == nullptr) return missing_required(sig, bound);
    }
  }
  return bound;
}

// Only an exception whose type is exactly TypeError is rewritten, to "argument 'name': <its str>",
// keeping the original's cause; any other error passes through unchanged.
[[gnu::cold]] Error rewrap_type_error(const char* name, Error&& error) {
  PyObject* exc = error.exception();
  if (!Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) return std::move(error);
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %S", name, exc));
  if (!msg) return fetch_error();
  Error replacement = error_from_text(PyExc_TypeError, msg.get());
  // PyException_SetCause steals the cause; GetCause returns a new reference.
  if (Py_IS_TYPE(replacement.exception(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyException_SetCause(replacement.exception(), PyException_GetCause(exc));
  }
  return replacement;
}

}  // namespace

// In the vectorcall layout the keyword values sit in args right after the nargs positionals, in
// kwnames order. Too many positionals is reported before any keyword is looked at, and the first
// keyword error stops binding.
Result<Bound> bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  Bound bound{&sig};
  for (Py_ssize_t i = 0; i < nargs; ++i) bound.values[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      ZP_CHECK(bind_keyword(sig, bound, PyTuple_GetItem(kwnames, i), args[nargs + i]));
    }
  }
  return finish(sig, bound, nargs);
}

Result<Bound> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  // A negative size means args is not a tuple; the interpreter's error is passed on.
  if (nargs < 0) return fetch_error();
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  Bound bound{&sig};
  for (Py_ssize_t i = 0; i < nargs; ++i) bound.values[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Dicts keep insertion order, which is the order the caller used.
    while (PyDict_Next(kwargs, &pos, &key, &value)) ZP_CHECK(bind_keyword(sig, bound, key, value));
  }
  return finish(sig, bound, nargs);
}

// The view points into the UTF-8 buffer the str object keeps, so it stays valid only while value
// is alive; a str that cannot be encoded, such as one holding lone surrogates, yields the
// interpreter's error.
Result<std::string_view> to_text(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    return type_error("'" + type_qualname(value) + "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return fetch_error();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// An omitted parameter gives its table default, e.g. pay_mode gives "split"; a TypeError from
// conversion is rewrapped with the parameter's name.
Result<std::string_view> text_argument(const Bound& args, std::size_t i) {
  const Param& param = args.sig->params[i];
  if (args[i] == nullptr) {
    // Binding let it be omitted, so the table gives it a default: a text one
    // for every parameter read through here.
    if (param.kind != Param::Default::text) throw std::logic_error(std::string("no text default for ") + param.name);
    return param.text;
  }
  auto text = to_text(args[i]);
  if (!text.ok()) return rewrap_type_error(param.name, std::move(text).error());
  return text;
}

Result<std::optional<std::string_view>> optional_text_argument(const Bound& args, std::size_t i) {
  // Omitted and None both give no value, so None never reaches the str conversion.
  if (args[i] == nullptr || args[i] == Py_None) return std::optional<std::string_view>();
  ZP_TRY(text, text_argument(args, i));
  return std::optional<std::string_view>(text);
}

Result<double> float_argument(const Bound& args, std::size_t i) {
  // There is no null check, so the slot must be bound, as for a required parameter; since -1.0 is
  // also a valid result, PyErr_Occurred tells an error apart from it.
  const double d = PyFloat_AsDouble(args[i]);
  if (d == -1.0 && PyErr_Occurred() != nullptr) return rewrap_type_error(args.sig->params[i].name, fetch_error());
  return d;
}

}  // namespace zentov::py

// Creation, capture and restoration of the exceptions the module raises.
#include "module/errors.hpp"

#include <string>

namespace zentov::py {

// Moves exceptions between the interpreter's error indicator and Error values: fetch_error takes
// the pending exception out, restore_error puts one back, and make_error decodes a UTF-8 message
// and calls the exception type with that one str. raise_panic instead sets a PanicException as
// pending directly, using a type made once in a function-local static, and stops the process if
// even that fails.
Error fetch_error() noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc != nullptr) return Error(Ref::steal(exc));
  // With nothing pending, the fetch would yield a null Error, so a SystemError is set and taken
  // instead.
  PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return Error(Ref::steal(PyErr_GetRaisedException()));
}

void restore_error(Error&& error) noexcept {
  PyErr_SetRaisedException(std::move(error).take().release());
}

Error make_error(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return fetch_error();
  return error_from_text(type, text.get());
}

Error error_from_text(PyObject* type, PyObject* text) {
  PyObject* args[] = {text};
  Ref exc = Ref::steal(PyObject_Vectorcall(type, args, 1, nullptr));
  if (!exc) return fetch_error();
  return Error(std::move(exc));
}

std::string type_qualname(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    // The lookup error is cleared so that nothing stays pending beside the returned placeholder.
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

namespace {

PyObject* panic_type() noexcept {
  // Created once, under the interpreter lock, and kept for the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "zentov_pay.PanicException",
      "An internal failure of zentov_pay: a broken invariant, an OpenSSL or\n"
      "allocation failure. Derives from BaseException so that `except Exception`\n"
      "does not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

void raise_panic(const char* message) noexcept {
  // A half-reported Python error must not linger under the panic.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyObject* type = panic_type();
  if (type == nullptr) Py_FatalError("zentov_pay: cannot create PanicException");
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)), "replace"));
  if (!text) Py_FatalError("zentov_pay: cannot raise PanicException");
  PyErr_SetObject(type, text.get());
}

}  // namespace zentov::py

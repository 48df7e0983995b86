// http_request: Request(url[, data]), .method, urlopen(request), getcode(),
// read(); HTTPError answered through its code and read().
#include "transport/http_request.hpp"

#include <climits>

#include "module/binding.hpp"
#include "module/errors.hpp"
#include "signing/utf8_text.hpp"

namespace zentov::py {
namespace {

/// The host's integer conversion to a signed 32-bit value, kept as the
/// unsigned 16-bit status.
Result<std::uint16_t> status_code(PyObject* value) {
  // PyLong_AsLong returns -1 both as a value and as its error flag, so PyErr_Occurred tells the
  // two apart.
  const long code = PyLong_AsLong(value);
  if (code == -1 && PyErr_Occurred() != nullptr) return fetch_error();
  if (code < INT_MIN || code > INT_MAX) return make_error(PyExc_OverflowError, "status code does not fit in a C int");
  // Only the low 16 bits survive the cast, so 200 stays 200 while 65736 also becomes 200.
  return static_cast<std::uint16_t>(code);
}

// A str is a sequence, so it is named in its own message rather than passed on to the sequence
// path.
[[gnu::cold]] Error not_bytes(PyObject* value) {
  if (PyUnicode_Check(value)) return type_error("read() returned 'str'; expected bytes");
  return type_error("'" + type_qualname(value) + "' object cannot be converted to 'Sequence'");
}

/// The bytes of what read() returned: bytes itself, or any sequence of
/// integers 0..255.
Result<std::string> body_bytes(PyObject* value) {
  // bytes and bytearray are copied straight from their buffers in one step, without going through
  // item-by-item conversion.
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return fetch_error();
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyByteArray_Check(value)) {
    return std::string(PyByteArray_AsString(value), static_cast<std::size_t>(PyByteArray_Size(value)));
  }
  // Any other sequence must hold integers; [104, 105] gives the body "hi".
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return not_bytes(value);
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return fetch_error();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    ZP_TRY(item, checked(PySequence_GetItem(value, i)));
    const long byte = PyLong_AsLong(item.get());
    if (byte == -1 && PyErr_Occurred() != nullptr) return fetch_error();
    // Each item is checked on its own: 256 or -1 raises OverflowError, and a non-integer item
    // returns whatever error PyLong_AsLong set.
    if (byte < 0 || byte > 255) return make_error(PyExc_OverflowError, "byte must be in range(0, 256)");
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

/// Status from `code_source` (already converted), body from `reader.read()`.
Result<HttpResponse> response_from(std::uint16_t status, PyObject* reader) {
  // read() is called with no arguments, so the whole remaining body comes back from one call.
  ZP_TRY(raw, checked(PyObject_CallMethod(reader, "read", nullptr)));
  ZP_TRY(bytes, body_bytes(raw.get()));
  // Invalid UTF-8 in the body is not rejected: each ill-formed part becomes U+FFFD.
  return HttpResponse{status, decode_utf8_lossy(bytes)};
}

/// After urlopen raised: an HTTPError becomes a response, anything else is
/// returned as it was raised.
Result<HttpResponse> from_exception(Error raised) {
  // urllib.error is imported only on this failure path; if the import or lookup fails, that error
  // is returned instead of the original one.
  ZP_TRY(error_module, import_module("urllib.error"));
  ZP_TRY(http_error, attr(error_module.get(), "HTTPError"));
  const int is_http_error = PyObject_IsInstance(raised.exception(), http_error.get());
  if (is_http_error < 0) return fetch_error();
  // An exception that is not an HTTPError, such as a connection failure, goes back to the caller
  // exactly as raised.
  if (is_http_error == 0) return raised;
  ZP_TRY(code, attr(raised.exception(), "code"));
  ZP_TRY(status, status_code(code.get()));
  // The HTTPError serves as the response itself: its code attribute gives the status and its
  // read() the body, so a 404 reply still reaches the caller with its text.
  return response_from(status, raised.exception());
}

}  // namespace

// urllib.request and its members are looked up on each call, not cached.
Result<HttpResponse> http_request(std::string_view url, std::string_view method,
                                  std::optional<std::string_view> body) {
  ZP_TRY(request_module, import_module("urllib.request"));
  ZP_TRY(request_class, attr(request_module.get(), "Request"));
  ZP_TRY(url_str, new_str(url));
  Ref request;
  // With a body, Request receives it as bytes positional data; without one, data is left out so no
  // body is sent.
  if (body) {
    ZP_TRY(data, checked(PyBytes_FromStringAndSize(body->data(), static_cast<Py_ssize_t>(body->size()))));
    PyObject* args[] = {url_str.get(), data.get()};
    ZP_TRY(made, checked(PyObject_Vectorcall(request_class.get(), args, 2, nullptr)));
    request = std::move(made);
  } else {
    PyObject* args[] = {url_str.get()};
    ZP_TRY(made, checked(PyObject_Vectorcall(request_class.get(), args, 1, nullptr)));
    request = std::move(made);
  }
  ZP_TRY(method_str, new_str(method));
  // Setting method after construction overrides the GET or POST that urllib would otherwise infer
  // from whether data is present.
  if (PyObject_SetAttrString(request.get(), "method", method_str.get()) < 0) return fetch_error();
  ZP_TRY(urlopen, attr(request_module.get(), "urlopen"));
  PyObject* args[] = {request.get()};
  // urlopen's failure is fetched and handed to from_exception instead of leaving through ZP_TRY,
  // so HTTP error statuses still yield a response.
  Ref response = Ref::steal(PyObject_Vectorcall(urlopen.get(), args, 1, nullptr));
  if (!response) return from_exception(fetch_error());
  // The status goes through the same status_code conversion as an HTTPError's code.
  ZP_TRY(code, checked(PyObject_CallMethod(response.get(), "getcode", nullptr)));
  ZP_TRY(status, status_code(code.get()));
  return response_from(status, response.get());
}

}  // namespace zentov::py

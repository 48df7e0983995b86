// Exceptions the module creates: RuntimeError/TypeError with one message
// argument, PanicException for internal failures, and the entry guard.
#pragma once

#include <exception>
#include <string_view>

// libstdc++ (GCC's runtime) declares its forced-unwind exception in cxxabi.h;
// see Note [Exiting threads].
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "module/result.hpp"

namespace zentov::py {

/// An exception instance of `type` whose only argument is the str `text`.
[[nodiscard]] Error error_from_text(PyObject* type, PyObject* text);

/// An exception instance of `type` whose only argument is `message`
/// (UTF-8; any ill-formed byte would be replaced, never refused).
[[nodiscard]] Error make_error(PyObject* type, std::string_view message);
[[nodiscard]] inline Error runtime_error(std::string_view message) {
  return make_error(PyExc_RuntimeError, message);
}
[[nodiscard]] inline Error type_error(std::string_view message) {
  return make_error(PyExc_TypeError, message);
}

/// The qualified name of `obj`'s type, or "<failed to extract type name>".
[[nodiscard]] std::string type_qualname(PyObject* obj);

/// Sets PanicException(message) as the pending exception. If even that
/// fails, the process stops: there is no sound way left to report it.
void raise_panic(const char* message) noexcept;

/// Runs one entry point: a Result<Ref> becomes a new reference or NULL with
/// the exception set; any C++ exception becomes PanicException. Nothing
/// unwinds into the interpreter.
///
/// Note [Exiting threads]: while the interpreter finalizes, a thread that
/// tries to take the GIL back (say, after urlopen's socket wait) is ended
/// with pthread_exit, which unwinds its stack through our frames with
/// abi::__forced_unwind. That unwinding must be let through (swallowing it
/// aborts the process), so entry points are not noexcept, and Ref releases
/// nothing once finalization has begun (Py_IsInitialized() turns false
/// before any thread is ended this way), since it may not hold the GIL.
template <typename F>
PyObject* guard(F&& body) {
  try {
    Result<Ref> result = body();
    if (result.ok()) return std::move(result).value().release();
    restore_error(std::move(result).error());
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // Note [Exiting threads]
#else
    // No handler needed: libc++abi (clang with libc++, macOS) runs only
    // destructors during a forced unwind and enters no catch clause, and a
    // thread ended on Windows is not unwound at all.
#endif
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("internal failure without a message");
  }
  return nullptr;
}

}  // namespace zentov::py

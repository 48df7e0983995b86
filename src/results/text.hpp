// Shared pieces of the result classes: a str from stored UTF-8 text.
#pragma once

#include <string>

#include "module/ref.hpp"

namespace zentov::py {

/// A new str holding `text`, or null with the exception set.
inline PyObject* new_str(const std::string& text) noexcept {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace zentov::py

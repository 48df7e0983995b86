// Panic: a broken internal invariant. Thrown from anywhere below an entry
// point (pure code included) and raised in Python as PanicException.
#pragma once

#include <stdexcept>
#include <string>

namespace zentov {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace zentov

// Panic: a broken internal invariant or a failure underneath the core (the
// clock, OpenSSL). A plain C++ exception, thrown by the pure core without
// knowing Python: the entry guard (guard in module/errors.hpp) raises it, as
// any std::exception, as PanicException with the same message.
#pragma once

#include <stdexcept>
#include <string>

namespace zentov {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace zentov

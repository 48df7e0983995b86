// Client: the Python class that holds the two credentials and whose methods
// are the three operations.
#pragma once

#include "module/class_type.hpp"

namespace zentov::py {

/// The class, for the module to add.
extern ClassType client_class;

}  // namespace zentov::py

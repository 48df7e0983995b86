// Finding a Client's credentials in auth_key.py.
#pragma once

#include <string>

#include "module/result.hpp"

namespace zentov::py {

struct Credentials {
  std::string community_key;
  std::string sponsor_key;
};

/// Locates auth_key.py (Django's settings.WORKING_SPACE; else the directory
/// of sys.executable when IS_LAN is "true"; else the current directory),
/// reads it and extracts COMMUNITY_KEY and SPONSOR_KEY.
Result<Credentials> credentials_from_auth_key_file();

}  // namespace zentov::py

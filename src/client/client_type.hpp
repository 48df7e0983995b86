// Client: the Python class that holds the two credentials.
#pragma once

#include <string>

#include "module/result.hpp"
#include "signing/hmac.hpp"

namespace zentov::py {

/// What a Client holds, fixed at construction.
struct ClientCore {
  std::string community_key;
  std::string sponsor_key;
  HmacKey signer;  // keyed with sponsor_key once

  ClientCore(std::string ck, std::string sk)
      : community_key(std::move(ck)), sponsor_key(std::move(sk)), signer(sponsor_key) {}
};

PyType_Spec* client_type_spec();

/// The receiver of a Client method, refused unless it is a Client.
Result<const ClientCore*> client_core(PyObject* self);

}  // namespace zentov::py

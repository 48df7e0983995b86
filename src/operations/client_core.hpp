// What every operation works with: a Client's two credentials and the signer
// keyed with its sponsor_key, fixed when the Client is made. The Client class
// holds one and hands it to the operations as a plain reference.
#pragma once

#include <string>
#include <utility>

#include "signing/hmac.hpp"

namespace zentov {

struct ClientCore {
  std::string community_key;
  std::string sponsor_key;
  HmacKey signer;  // keyed with sponsor_key once

  ClientCore(std::string ck, std::string sk)
      : community_key(std::move(ck)), sponsor_key(std::move(sk)), signer(sponsor_key) {}
};

}  // namespace zentov

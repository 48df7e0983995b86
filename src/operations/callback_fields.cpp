// Signature check and field extraction for service callbacks.
#include "operations/callback_fields.hpp"

#include "operations/json_reader.hpp"

namespace zentov {

CallbackCheck check_callback(const HmacKey& key, std::string_view body, std::string_view signature) {
  CallbackCheck check;
  if (!signatures_equal(key.sign(body), signature)) return check;
  JsonFields doc = read_json_fields(body, JsonSelection{callback_members, {}, {}});
  if (!doc.valid) {
    check.outcome = CallbackCheck::Outcome::bad_json;
    check.error = "Invalid JSON body: " + doc.error;
    return check;
  }
  check.outcome = CallbackCheck::Outcome::ok;
  if (doc.top_is_object) std::move(doc.top.begin(), doc.top.end(), check.fields.begin());
  return check;
}

}  // namespace zentov

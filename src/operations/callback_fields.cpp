// Signature check and field extraction for service callbacks.
#include "operations/callback_fields.hpp"

#include "operations/json_reader.hpp"

namespace zentov {
namespace {

[[gnu::cold]] CallbackCheck failure(std::string message) {
  CallbackCheck check;
  check.error = std::move(message);
  return check;
}

}  // namespace

// The signature is checked before the body is parsed, so a body with a wrong signature is refused
// without being read as JSON.
CallbackCheck check_callback(const HmacKey& key, std::string_view body, std::string_view signature) {
  if (!key.verify(body, signature)) return failure("Invalid callback signature");
  JsonFields doc = read_json_fields(body, JsonSelection{callback_members, {}, {}});
  if (!doc.valid) return failure("Invalid JSON body: " + doc.error);
  CallbackCheck check;
  check.ok = true;
  // doc.top holds one field per callback_members name (six), the same count as check.fields, so
  // the move fills the array exactly; when the top value is not an object, all six fields stay
  // absent.
  if (doc.top_is_object) std::move(doc.top.begin(), doc.top.end(), check.fields.begin());
  return check;
}

}  // namespace zentov

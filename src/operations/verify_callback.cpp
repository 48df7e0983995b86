// Client.verify_callback: signature check, then a dict of the main fields.
#include "operations/verify_callback.hpp"

#include <atomic>

#include "module/errors.hpp"
#include "operations/callback_fields.hpp"

namespace zentov::py {
namespace {

using CallbackKeys = std::array<std::atomic<PyObject*>, callback_members.size()>;

/// The six keys as interned str objects, made once and kept for the process.
/// Each is published atomically: threads without the GIL may race to make it
/// (see Note [Free threading]); the loser drops its reference.
Result<const CallbackKeys*> callback_keys() {
  static CallbackKeys keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].load(std::memory_order_acquire) != nullptr) continue;
    Ref key = Ref::steal(PyUnicode_InternFromString(callback_members[i].data()));
    if (!key) return fetch_error();
    PyObject* expected = nullptr;
    if (keys[i].compare_exchange_strong(expected, key.get(), std::memory_order_acq_rel)) {
      static_cast<void>(key.release());  // now owned by `keys`, for the process
    }
  }
  return &keys;
}

Result<Ref> callback_dict(CallbackCheck& check) {
  ZP_TRY(keys, callback_keys());
  ZP_TRY(dict, checked(PyDict_New()));
  for (std::size_t i = 0; i < callback_members.size(); ++i) {
    JsonField& field = check.fields[i];
    if (field.kind == JsonField::Kind::absent) continue;
    ZP_TRY(value, new_str(std::move(field).text_or_empty()));
    if (PyDict_SetItem(dict.get(), (*keys)[i].load(std::memory_order_acquire), value.get()) < 0) return fetch_error();
  }
  return dict;
}

}  // namespace

Result<Ref> verify_callback(const ClientCore& client, const Bound& args) {
  ZP_TRY(body, text_argument("body", args[0]));
  ZP_TRY(sig, text_argument("signature", args[1]));
  CallbackCheck check = check_callback(client.signer, body, sig);
  switch (check.outcome) {
    case CallbackCheck::Outcome::bad_signature:
      return runtime_error("Invalid callback signature");
    case CallbackCheck::Outcome::bad_json:
      return runtime_error(check.error);
    case CallbackCheck::Outcome::ok:
      break;
  }
  return callback_dict(check);
}

}  // namespace zentov::py

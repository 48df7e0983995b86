// Client.verify_callback: signature check, then a dict of the main fields.
#include "client/verify_callback.hpp"

#include <atomic>
#include <memory>

#include "module/errors.hpp"
#include "operations/callback_fields.hpp"

namespace zentov::py {
namespace {

/// The six keys as interned str objects, and a dict of the six in their
/// order, each mapped to "": every result starts as a copy of it, so it is
/// sized for all six from the start.
struct CallbackKeys {
  std::array<Ref, callback_members.size()> keys;
  Ref prototype;
};

/// Made once and kept for the process. Published atomically: threads without
/// the GIL may race to make them (see Note [Free threading]); a loser drops
/// what it made and uses the winner's.
Result<const CallbackKeys*> callback_keys() {
  static std::atomic<const CallbackKeys*> made{nullptr};
  if (const CallbackKeys* keys = made.load(std::memory_order_acquire)) return keys;
  auto fresh = std::make_unique<CallbackKeys>();
  ZP_TRY(prototype, checked(PyDict_New()));
  ZP_TRY(empty, new_str(""));
  for (std::size_t i = 0; i < fresh->keys.size(); ++i) {
    fresh->keys[i] = Ref::steal(PyUnicode_InternFromString(callback_members[i].data()));
    if (!fresh->keys[i]) return fetch_error();
    if (PyDict_SetItem(prototype.get(), fresh->keys[i].get(), empty.get()) < 0) return fetch_error();
  }
  fresh->prototype = std::move(prototype);
  const CallbackKeys* winner = nullptr;
  if (made.compare_exchange_strong(winner, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();  // now owned by `made`, for the process
  }
  return winner;
}

Result<Ref> callback_dict(const CallbackCheck& check) {
  ZP_TRY(made, callback_keys());
  ZP_TRY(dict, checked(PyDict_Copy(made->prototype.get())));
  for (std::size_t i = 0; i < callback_members.size(); ++i) {
    const JsonField& field = check.fields[i];
    PyObject* key = made->keys[i].get();
    if (field.kind == JsonField::Kind::absent) {
      if (PyDict_DelItem(dict.get(), key) < 0) return fetch_error();
      continue;
    }
    const std::string_view text = field.kind == JsonField::Kind::string ? std::string_view(field.text) : "";
    ZP_TRY(value, new_str(text));
    if (PyDict_SetItem(dict.get(), key, value.get()) < 0) return fetch_error();
  }
  return dict;
}

}  // namespace

Result<Ref> verify_callback(const ClientCore& client, const Bound& args) {
  ZP_TRY(body, text_argument(args, 0));
  ZP_TRY(signature, text_argument(args, 1));
  CallbackCheck check = check_callback(client.signer, body, signature);
  if (!check.ok) return runtime_error(check.error);
  return callback_dict(check);
}

}  // namespace zentov::py

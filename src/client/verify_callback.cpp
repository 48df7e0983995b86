// Client.verify_callback: signature check, then a dict of the main fields.
#include "client/verify_callback.hpp"

#include "module/errors.hpp"
#include "operations/callback_fields.hpp"

namespace zentov::py {
namespace {

/// The six keys as interned str objects, made once and kept for the process.
Result<const std::array<PyObject*, callback_members.size()>*> callback_keys() {
  static std::array<PyObject*, callback_members.size()> keys{};
  if (keys.back() == nullptr) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != nullptr) continue;
      keys[i] = PyUnicode_InternFromString(callback_members[i].data());
      if (keys[i] == nullptr) return fetch_error();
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
    if (PyDict_SetItem(dict.get(), (*keys)[i], value.get()) < 0) return fetch_error();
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

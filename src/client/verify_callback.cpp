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

/// The six keys in their order, each mapped to "", made once and kept for
/// the process: every result starts as a copy of it, so it is sized for all
/// six from the start.
Result<PyObject*> callback_template(const std::array<PyObject*, callback_members.size()>& keys) {
  static PyObject* dict = nullptr;
  if (dict == nullptr) {
    ZP_TRY(fresh, checked(PyDict_New()));
    ZP_TRY(empty, new_str(""));
    for (PyObject* key : keys) {
      if (PyDict_SetItem(fresh.get(), key, empty.get()) < 0) return fetch_error();
    }
    dict = fresh.release();
  }
  return dict;
}

Result<Ref> callback_dict(const CallbackCheck& check) {
  ZP_TRY(keys, callback_keys());
  ZP_TRY(proto, callback_template(*keys));
  ZP_TRY(dict, checked(PyDict_Copy(proto)));
  for (std::size_t i = 0; i < callback_members.size(); ++i) {
    const JsonField& field = check.fields[i];
    PyObject* key = (*keys)[i];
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

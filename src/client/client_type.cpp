// The Client class: constructor, the methods' table and their thin wrappers
// around the operations, and the type slots.
#include "client/client_type.hpp"

#include "client/base_url.hpp"
#include "client/create_payment.hpp"
#include "client/credentials.hpp"
#include "client/query_order.hpp"
#include "client/verify_callback.hpp"
#include "module/binding.hpp"
#include "module/errors.hpp"
#include "operations/client_core.hpp"

namespace zentov::py {
namespace {

using ClientObject = Instance<ClientCore>;

constexpr Signature new_signature{
    "Client", "__new__", {defaults_to_none("community_key"), defaults_to_none("sponsor_key")}, ""};

PyObject* Client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Result<Ref> {
    ZP_TRY(bound, bind_tuple(new_signature, args, kwargs));
    ZP_TRY(community_key, optional_text_argument(bound, 0));
    ZP_TRY(sponsor_key, optional_text_argument(bound, 1));
    Credentials creds;
    if (community_key && sponsor_key) {
      creds = Credentials{std::string(*community_key), std::string(*sponsor_key)};
    } else {
      ZP_TRY(from_file, credentials_from_auth_key_file());
      creds = std::move(from_file);
    }
    // Key the signer before allocating, so a failure leaves nothing to undo.
    return new_instance(type, ClientCore(std::move(creds.community_key), std::move(creds.sponsor_key)));
  });
}

/// The receiver of a Client method, refused unless it is a Client.
Result<const ClientCore*> client_core(PyObject* self) {
  if (!PyObject_TypeCheck(self, client_class.get())) {
    return type_error("'" + type_qualname(self) + "' object cannot be converted to 'Client'");
  }
  return &payload_of<ClientCore>(self);
}

/// One method call: binds the arguments to `sig`, takes the receiver's
/// state, then runs `body` on both.
template <typename Body>
PyObject* call_method(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body body) {
  return guard([&]() -> Result<Ref> {
    ZP_TRY(bound, bind_fast(sig, args, nargs, kwnames));
    ZP_TRY(client, client_core(self));
    return body(*client, bound);
  });
}

}  // namespace

// The methods, outside the anonymous namespace so that profiles name them
// plainly (bench/callgrind_profile.py collects inside them).
PyObject* Client_create_payment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method(create_payment_signature, self, args, nargs, kwnames,
                     [](const ClientCore& c, const Bound& bound) { return create_payment(c, base_url(), bound); });
}

PyObject* Client_query_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method(query_order_signature, self, args, nargs, kwnames,
                     [](const ClientCore& c, const Bound& bound) { return query_order(c, base_url(), bound); });
}

PyObject* Client_verify_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method(verify_callback_signature, self, args, nargs, kwnames,
                     [](const ClientCore& c, const Bound& bound) { return verify_callback(c, bound); });
}

namespace {

using Method = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// A method's table entry: its name and docstring come from its signature.
template <const Signature& sig>
constexpr PyMethodDef method(Method fn) {
  return {sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS,
          docstring<sig>.data()};
}

PyMethodDef methods[] = {
    method<create_payment_signature>(Client_create_payment),
    method<query_order_signature>(Client_query_order),
    method<verify_callback_signature>(Client_verify_callback),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(docstring<new_signature>.data())},
    {Py_tp_new, reinterpret_cast<void*>(Client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ClientCore>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec = {"builtins.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

constinit ClassType client_class(type_spec);

}  // namespace zentov::py

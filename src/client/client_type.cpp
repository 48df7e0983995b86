// The Client class: constructor, the methods' table and their thin wrappers
// around the operations, and the type slots.
#include "client/client_type.hpp"

#include <new>

#include "client/base_url.hpp"
#include "client/credentials.hpp"
#include "module/binding.hpp"
#include "module/errors.hpp"
#include "operations/client_core.hpp"
#include "operations/create_payment.hpp"
#include "operations/query_order.hpp"
#include "operations/verify_callback.hpp"

namespace zentov::py {
namespace {

struct ClientObject {
  PyObject ob_base;
  ClientCore core;
};

constexpr Signature new_signature{"Client", "__new__", {"community_key", "sponsor_key"}, 2, 0};

PyObject* Client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Result<Ref> {
    ZP_TRY(bound, bind_tuple(new_signature, args, kwargs));
    ZP_TRY(community_key, optional_text_argument("community_key", bound[0]));
    ZP_TRY(sponsor_key, optional_text_argument("sponsor_key", bound[1]));
    Credentials creds;
    if (community_key && sponsor_key) {
      creds = Credentials{std::string(*community_key), std::string(*sponsor_key)};
    } else {
      ZP_TRY(from_file, credentials_from_auth_key_file());
      creds = std::move(from_file);
    }
    // Key the signer before allocating, so a failure leaves nothing to undo.
    ClientCore core(std::move(creds.community_key), std::move(creds.sponsor_key));
    ZP_TRY(obj, allocate_instance(type));
    new (&reinterpret_cast<ClientObject*>(obj)->core) ClientCore(std::move(core));
    return Ref::steal(obj);
  });
}

/// The receiver of a Client method, refused unless it is a Client.
Result<const ClientCore*> client_core(PyObject* self) {
  if (!PyObject_TypeCheck(self, client_class.get())) {
    return type_error("'" + type_qualname(self) + "' object cannot be converted to 'Client'");
  }
  return &reinterpret_cast<ClientObject*>(self)->core;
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

PyMethodDef methods[] = {
    {"create_payment", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Client_create_payment)),
     METH_FASTCALL | METH_KEYWORDS,
     "create_payment($self, amount, currency, recipient_account, notify_url, pay_mode=\"split\", return_url=None)\n"
     "--\n\n"
     "Create a payment order.\n"
     "\n"
     "pay_mode:\n"
     "  - \"split\"  (default): royalty split, requires recipient_account and\n"
     "    the merchant's Alipay app must have the royalty-split API enabled.\n"
     "  - \"direct\": direct payment, funds go straight to the merchant account.\n"
     "    recipient_account is ignored, no royalty-split permission needed."},
    {"query_order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Client_query_order)),
     METH_FASTCALL | METH_KEYWORDS, "query_order($self, order_id)\n--\n\nQuery order status."},
    {"verify_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Client_verify_callback)),
     METH_FASTCALL | METH_KEYWORDS, "verify_callback($self, body, signature)\n--\n\nVerify a callback from Zentov."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Client(community_key=None, sponsor_key=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ClientObject>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec = {"builtins.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

constinit ClassType client_class(type_spec);

}  // namespace zentov::py

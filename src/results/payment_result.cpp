// PaymentResult: read-only order_id and pay_url, and its repr.
#include "results/payment_result.hpp"

#include <new>

#include "module/binding.hpp"
#include "module/class_type.hpp"
#include "module/errors.hpp"

namespace zentov::py {
namespace {

struct PaymentResultObject {
  PyObject ob_base;
  std::string order_id;
  std::string pay_url;
};

const PaymentResultObject& fields(PyObject* self) { return *reinterpret_cast<PaymentResultObject*>(self); }

template <std::string PaymentResultObject::*Field>
PyObject* get_text(PyObject* self, void*) {
  return guard([&] { return new_str(fields(self).*Field); });
}

PyObject* PaymentResult_repr(PyObject* self) {
  return guard([&]() -> Result<Ref> {
    const auto& r = fields(self);
    return new_str("PaymentResult(order_id='" + r.order_id + "', pay_url='" + r.pay_url + "')");
  });
}

PyGetSetDef getset[] = {
    {"order_id", get_text<&PaymentResultObject::order_id>, nullptr, nullptr, nullptr},
    {"pay_url", get_text<&PaymentResultObject::pay_url>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Payment result returned by create_payment.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PaymentResultObject>)},
    {Py_tp_getset, getset},
    {Py_tp_repr, reinterpret_cast<void*>(PaymentResult_repr)},
    {0, nullptr},
};

PyType_Spec type_spec = {"builtins.PaymentResult", sizeof(PaymentResultObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

constinit ClassType payment_result_class(type_spec);

Result<Ref> new_payment_result(std::string order_id, std::string pay_url) {
  ZP_TRY(obj, allocate_instance(payment_result_class.get()));
  auto* r = reinterpret_cast<PaymentResultObject*>(obj);
  // The allocator zeroed the memory; the strings are constructed in place.
  new (&r->order_id) std::string(std::move(order_id));
  new (&r->pay_url) std::string(std::move(pay_url));
  return Ref::steal(obj);
}

}  // namespace zentov::py

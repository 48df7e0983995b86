// PaymentResult: read-only order_id and pay_url, and its repr.
#include "results/payment_result.hpp"

#include "module/binding.hpp"
#include "module/class_type.hpp"
#include "module/errors.hpp"

namespace zentov::py {
namespace {

using PaymentResultObject = Instance<PaymentResultFields>;

// The getters and repr read the PaymentResultFields payload held inside the instance.
const PaymentResultFields& fields(PyObject* self) { return payload_of<PaymentResultFields>(self); }

// Chosen by pointer-to-member, so the two getset entries share one body; guard converts a failed
// str into the null result the slot expects.
template <std::string PaymentResultFields::*Field>
PyObject* get_text(PyObject* self, void*) {
  return guard([&] { return new_str(fields(self).*Field); });
}

// For order "A1" and url "u" the text is PaymentResult(order_id='A1', pay_url='u').
PyObject* PaymentResult_repr(PyObject* self) {
  return guard([&]() -> Result<Ref> {
    const auto& r = fields(self);
    return new_str("PaymentResult(order_id='" + r.order_id + "', pay_url='" + r.pay_url + "')");
  });
}

// Null setters make both attributes read-only; the all-null row terminates the table.
PyGetSetDef getset[] = {
    {"order_id", get_text<&PaymentResultFields::order_id>, nullptr, nullptr, nullptr},
    {"pay_url", get_text<&PaymentResultFields::pay_url>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc entry matches the PaymentResultFields payload, so the two strings are destroyed with
// the object.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Payment result returned by create_payment.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PaymentResultFields>)},
    {Py_tp_getset, getset},
    {Py_tp_repr, reinterpret_cast<void*>(PaymentResult_repr)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec type_spec = {"builtins.PaymentResult", sizeof(PaymentResultObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

// Constant-initialized, so it is ready before dynamic initialization.
constinit ClassType payment_result_class(type_spec);

// The moved-in fields become the instance's payload without copying.
Result<Ref> new_payment_result(PaymentResultFields values) {
  return new_instance(payment_result_class.get(), std::move(values));
}

}  // namespace zentov::py

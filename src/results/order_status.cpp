// OrderStatus: eleven read-only attributes and a repr of the four that
// identify the state.
#include "results/order_status.hpp"

#include "module/binding.hpp"
#include "module/class_type.hpp"
#include "module/errors.hpp"

namespace zentov::py {
namespace {

using OrderStatusObject = Instance<OrderStatusFields>;

// Every accessor below reads the OrderStatusFields stored inside the Python object itself, through
// payload_of.
const OrderStatusFields& fields(PyObject* self) { return payload_of<OrderStatusFields>(self); }

// One getter per string member, picked by the pointer-to-member template argument; guard turns the
// lambda's Result into the PyObject* the getset slot must return.
template <std::string OrderStatusFields::*Field>
PyObject* get_text(PyObject* self, void*) {
  return guard([&] { return new_str(fields(self).*Field); });
}

// Code getters need no guard: any int32_t fits in a long, and PyLong_FromLong reports its own
// failure by returning null with an exception set.
template <int32_t OrderStatusFields::*Field>
PyObject* get_code(PyObject* self, void*) noexcept {
  return PyLong_FromLong(fields(self).*Field);
}

// Only order_id and the three numeric codes appear; order "A1" with codes 1, 0, 0 gives
// OrderStatus(order_id='A1', pay_status=1, settle_status=0, refund_status=0).
PyObject* OrderStatus_repr(PyObject* self) {
  return guard([&]() -> Result<Ref> {
    const auto& s = fields(self);
    return new_str("OrderStatus(order_id='" + s.order_id + "', pay_status=" + std::to_string(s.pay_status) +
                   ", settle_status=" + std::to_string(s.settle_status) +
                   ", refund_status=" + std::to_string(s.refund_status) + ")");
  });
}

using F = OrderStatusFields;
// Every setter is null, so each attribute can be read but not assigned; the all-null entry ends
// the array.
PyGetSetDef getset[] = {
    {"order_id", get_text<&F::order_id>, nullptr, nullptr, nullptr},
    {"pay_status", get_code<&F::pay_status>, nullptr, nullptr, nullptr},
    {"pay_status_text", get_text<&F::pay_status_text>, nullptr, nullptr, nullptr},
    {"settle_status", get_code<&F::settle_status>, nullptr, nullptr, nullptr},
    {"settle_status_text", get_text<&F::settle_status_text>, nullptr, nullptr, nullptr},
    {"refund_status", get_code<&F::refund_status>, nullptr, nullptr, nullptr},
    {"refund_status_text", get_text<&F::refund_status_text>, nullptr, nullptr, nullptr},
    {"amount", get_text<&F::amount>, nullptr, nullptr, nullptr},
    {"settle_amount", get_text<&F::settle_amount>, nullptr, nullptr, nullptr},
    {"expired", get_text<&F::expired>, nullptr, nullptr, nullptr},
    {"fail_reason", get_text<&F::fail_reason>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc entry is instantiated for OrderStatusFields, the same payload type Instance and
// payload_of use, so the stored fields are destroyed with the object.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Order status returned by query_order.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<OrderStatusFields>)},
    {Py_tp_getset, getset},
    {Py_tp_repr, reinterpret_cast<void*>(OrderStatus_repr)},
    {0, nullptr},
};

// The basic size is the whole Instance so the fields live in the object; with only
// Py_TPFLAGS_DEFAULT the type cannot be subclassed.
PyType_Spec type_spec = {"builtins.OrderStatus", sizeof(OrderStatusObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

// constinit requires constant initialization, so the class object exists before any dynamic
// initializer could reach it.
constinit ClassType order_status_class(type_spec);

// The fields arrive by value and are moved into the instance, so a caller passing a temporary
// copies no strings.
Result<Ref> new_order_status(OrderStatusFields values) {
  return new_instance(order_status_class.get(), std::move(values));
}

}  // namespace zentov::py

// The exchange and the envelope, shared by both requests to the service.
#include "transport/service_call.hpp"

#include "module/errors.hpp"
#include "operations/envelope.hpp"
#include "transport/http_request.hpp"

namespace zentov::py {

Result<std::vector<JsonField>> call_service(std::string_view url, std::string_view method,
                                            std::optional<std::string_view> body,
                                            std::span<const std::string_view> fields) {
  ZP_TRY(response, http_request(url, method, body));
  Envelope envelope = parse_envelope(response.status, response.body, fields);
  if (!envelope.ok) return runtime_error(envelope.error);
  return std::move(envelope.data);
}

}  // namespace zentov::py

// One interpretation of every service reply, shared by both requests.
#include "operations/envelope.hpp"

#include "operations/json_reader.hpp"

namespace zentov {
namespace {

[[gnu::cold]] Envelope failure(std::string message) {
  Envelope e;
  e.error = std::move(message);
  return e;
}

// detail is the only top-level member kept, so after reading, doc.top has exactly one entry.
constexpr std::string_view detail_name[] = {"detail"};

}  // namespace

Envelope parse_envelope(std::uint16_t status, std::string_view body, std::span<const std::string_view> fields) {
  // The status is checked before any parsing, so a non-200 reply is reported with its raw body,
  // for example "HTTP 404: <body>".
  if (status != 200) return failure("HTTP " + std::to_string(status) + ": " + std::string(body));
  JsonFields doc = read_json_fields(body, JsonSelection{detail_name, "data", fields});
  if (!doc.valid) return failure("Invalid JSON: " + doc.error + " | body: " + std::string(body));
  JsonField& detail = doc.top[0];
  // A string detail is reported even when data is also present; a detail that is not a string is
  // ignored.
  if (detail.kind == JsonField::Kind::string) return failure(std::move(detail.text));
  // A data member of any type counts as present; when it is not an object, every requested field
  // stays absent.
  if (!doc.top_is_object || !doc.nested_present) return failure("Missing 'data' in response: " + std::string(body));
  Envelope e;
  e.ok = true;
  e.data = std::move(doc.nested);
  return e;
}

}  // namespace zentov

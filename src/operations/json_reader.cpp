// read_json_fields: the fast path first, the general reader for the rest.
#include "operations/json_reader.hpp"

#include "operations/json_fast_path.hpp"
#include "operations/json_general.hpp"

namespace zentov {

JsonFields read_json_fields(std::string_view text, const JsonSelection& selection) {
  JsonFields out;
  if (read_json_fields_fast(text, selection, out)) return out;
  return read_json_fields_general(text, selection);
}

}  // namespace zentov

// decode_utf8_lossy / is_valid_utf8 against an independent decoder: the
// output is valid UTF-8, equals the input when the input is valid, and has
// exactly the U+FFFD substitutions of maximal subparts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "signing/utf8_text.hpp"
#include "utf8_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const zentov_fuzz::Decoded reference = zentov_fuzz::whatwg_decode(input);

  FUZZ_CHECK(zentov::is_valid_utf8(input) == !reference.had_error, input);
  const std::string out = zentov::decode_utf8_lossy(input);
  FUZZ_CHECK(zentov::is_valid_utf8(out), out);
  FUZZ_CHECK(!zentov_fuzz::whatwg_decode(out).had_error, out);
  if (!reference.had_error) FUZZ_CHECK(out == input, out);
  FUZZ_CHECK(out == zentov_fuzz::encode_utf8(reference.code_points), out);
  return 0;
}

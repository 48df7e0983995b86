// Shared by the fuzz targets: a failed property aborts with a message, so
// libFuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zentov_fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): %.*s\n", detail.size(),
                 static_cast<int>(detail.size() > 400 ? 400 : detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace zentov_fuzz

#define FUZZ_CHECK(cond, detail) \
  do { if (!(cond)) ::zentov_fuzz::fail(__FILE__, __LINE__, #cond, (detail)); } while (0)

// Native times of the module's own C++ pieces behind verify_callback and the
// two requests, without Python.
//
// Built and run by bench/native.py:
//   hot_paths PAYLOAD_DIR [rounds]
// PAYLOAD_DIR holds what `python bench/payloads.py DIR` writes.
//
// Each figure: median CPU ns per call over the rounds, [25th-75th percentile].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "operations/callback_fields.hpp"
#include "operations/envelope.hpp"
#include "operations/json_fast_path.hpp"
#include "operations/json_general.hpp"
#include "operations/json_reader.hpp"
#include "operations/requests.hpp"
#include "signing/hmac.hpp"
#include "signing/nonce.hpp"

namespace {

// Passes the value to an empty asm statement as an input that may sit in a register or in memory,
// with a memory clobber, so the compiler must treat each benchmarked result as used and cannot
// drop or hoist the call that made it.
template <typename T>
inline void keep(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Reads the whole file as raw bytes; a file that cannot be opened ends the process with status 2,
// the same status as a usage error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Timed rounds per benchmark; the optional second argument replaces it through atoi.
int g_rounds = 21;

// This process's CPU time: on a shared machine, wall time mostly measures
// the other processes (as in bench/harness.py).
struct cpu_clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<cpu_clock, duration>;
  // std::clock ticks are turned into seconds and then into whole nanoseconds, so the steps are as
  // coarse as the clock's.
  static time_point now() {
    // std::clock: this process's CPU time, in microsecond steps on glibc.
    const double s = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    return time_point(duration(static_cast<long long>(s * 1e9)));
  }
};

// Calibrates a batch size first and then times g_rounds batches of that size, printing the median
// and quartiles of the per-call cost.
void bench(const char* name, const std::function<void()>& body) {
  using clock = cpu_clock;
  // Batch size: about 20 ms per round.
  std::size_t n = 1;
  for (;;) {
    const auto t0 = clock::now();
    for (std::size_t i = 0; i < n; ++i) body();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    // Doubling stops once a batch takes over 5 ms, or past 2^26 calls for a body too cheap to
    // register; n is then scaled to about 20 ms, e.g. 4096 calls in 8 ms gives 4096 × 0.02 / 0.008
    // = 10240 calls.
    if (s > 0.005 || n > (1u << 26)) {
      n = std::max<std::size_t>(1, static_cast<std::size_t>(n * 0.02 / s));
      break;
    }
    n *= 2;
  }
  std::vector<double> ns;
  for (int r = 0; r < g_rounds; ++r) {
    const auto t0 = clock::now();
    for (std::size_t i = 0; i < n; ++i) body();
    // Each round records its batch time divided by the batch size, so the figures are per call and
    // not per batch.
    ns.push_back(std::chrono::duration<double, std::nano>(clock::now() - t0).count() / static_cast<double>(n));
  }
  std::sort(ns.begin(), ns.end());
  // Nearest-rank quantile on the sorted times: with 21 rounds the index is p × 20 + 0.5 truncated,
  // so the median is entry 10 and the quartiles are entries 5 and 15.
  auto q = [&](double p) { return ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1) + 0.5)]; };
  std::printf("%-52s %9.0f ns  [%.0f-%.0f]\n", name, q(0.5), q(0.25), q(0.75));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAYLOAD_DIR [rounds]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (argc > 2) g_rounds = std::atoi(argv[2]);
  const std::string key = slurp(dir + "/key.txt");
  const std::string community_key = "ck_live_7f3a9c21d4e84b6f9a0c5e1d";
  const std::string bodies[] = {slurp(dir + "/callback_225B.json"), slurp(dir + "/callback_4KB.json")};
  const std::string sigs[] = {slurp(dir + "/callback_225B.sig"), slurp(dir + "/callback_4KB.sig")};
  const std::string reply_payment = slurp(dir + "/reply_payment.json");
  const std::string reply_status = slurp(dir + "/reply_status.json");

  const zentov::HmacKey signer(key);
  // Both bodies must carry the signature stored beside them, so the check_callback timings below
  // follow the accepting path and not the early rejection of a bad signature.
  for (int b = 0; b < 2; ++b) {
    if (signer.sign(bodies[b]) != sigs[b]) {
      std::fprintf(stderr, "signature mismatch: the payloads do not match the key\n");
      return 1;
    }
  }

  // Selects only the callback members at the top level, with no nested object, the same selection
  // check_callback's JSON step is timed with.
  const zentov::JsonSelection callback_sel{zentov::callback_members, {}, {}};
  std::printf("native C++ pieces, median CPU ns per call [25th-75th percentile], %d rounds\n", g_rounds);
  for (int b = 0; b < 2; ++b) {
    const std::string& body = bodies[b];
    const std::string& sig = sigs[b];
    std::printf("-- callback body of %zu bytes\n", body.size());
    bench("check_callback (HMAC + compare + JSON fields)", [&] { keep(zentov::check_callback(signer, body, sig)); });
    bench("  HmacKey::verify (midstates copied per call)", [&] { keep(signer.verify(body, sig)); });
    bench("  read_json_fields (fast path, else nlohmann)", [&] { keep(zentov::read_json_fields(body, callback_sel)); });
    // The fields object is passed to keep as well, so the work that fills it cannot be dropped
    // even when only the returned flag would be used.
    bench("  read_json_fields_fast (the one-pass reader alone)", [&] {
      zentov::JsonFields f;
      keep(zentov::read_json_fields_fast(body, callback_sel, f));
      keep(f);
    });
    bench("  read_json_fields_general (nlohmann alone)", [&] { keep(zentov::read_json_fields_general(body, callback_sel)); });
  }
  std::printf("-- requests\n");
  // Timestamp and nonce are made once here, so the form and order-status benches time only
  // encoding, signing and URL building.
  const std::string ts = zentov::request_timestamp();
  const std::string nonce = zentov::generate_nonce();
  bench("request_timestamp", [&] { keep(zentov::request_timestamp()); });
  bench("generate_nonce (RAND_bytes 16 + hex)", [&] { keep(zentov::generate_nonce()); });
  bench("payment_form_body (url_encode x8)", [&] {
    keep(zentov::payment_form_body(zentov::PaymentForm{community_key, key, ts, nonce, "128.5", "CNY",
                                                       "royalty+shop42@example.com",
                                                       "https://shop.example.com/zentov/notify/?site=42&lang=zh",
                                                       "split", std::string_view("https://shop.example.com/orders/42/done?ok=1")}));
  });
  bench("order_status message + HmacKey::sign + URL", [&] {
    const std::string sig = signer.sign(zentov::order_status_message(community_key, ts, nonce, "ZP20250612093015A7F3C1"));
    keep(zentov::order_status_url("http://127.0.0.1:9", community_key, ts, nonce, sig, "ZP20250612093015A7F3C1"));
  });
  // Member names kept from each reply's data object; the order-status list is longer, so its parse
  // keeps more fields.
  static constexpr std::string_view payment_fields[] = {"order_id", "pay_url"};
  static constexpr std::string_view status_fields[] = {
      "order_id", "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
      "refund_status_text", "amount", "settle_amount", "expired", "fail_reason"};
  bench("parse_envelope (payment reply)", [&] { keep(zentov::parse_envelope(200, reply_payment, payment_fields)); });
  bench("parse_envelope (order-status reply)", [&] { keep(zentov::parse_envelope(200, reply_status, status_fields)); });
  return 0;
}

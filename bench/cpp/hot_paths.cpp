// Native times of the C++ pieces behind verify_callback and the two
// requests, without Python, plus prototypes of the HMAC changes proposed in
// BENCHMARKS.md (marked "prototype": they are not the module's code).
//
// Built and run by bench/native.py:
//   hot_paths PAYLOAD_DIR [rounds]
// PAYLOAD_DIR holds what `python bench/payloads.py DIR` writes.
//
// Each figure: median CPU ns per call over the rounds, [25th-75th percentile].
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sys/random.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operations/json_fast_path.hpp"
#include "operations/callback_fields.hpp"
#include "operations/envelope.hpp"
#include "operations/json_general.hpp"
#include "operations/json_reader.hpp"
#include "operations/requests.hpp"
#include "signing/hex.hpp"
#include "signing/hmac.hpp"
#include "signing/nonce.hpp"
#include "signing/url_encode.hpp"

namespace {

template <typename T>
inline void keep(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

int g_rounds = 21;

// This process's CPU time: on a shared machine, wall time mostly measures
// the other processes (as in bench/harness.py).
struct cpu_clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<cpu_clock, duration>;
  static time_point now() {
    // std::clock: this process's CPU time, in microsecond steps on glibc.
    const double s = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    return time_point(duration(static_cast<long long>(s * 1e9)));
  }
};

void bench(const char* name, const std::function<void()>& body) {
  using clock = cpu_clock;
  // Batch size: about 20 ms per round.
  std::size_t n = 1;
  for (;;) {
    const auto t0 = clock::now();
    for (std::size_t i = 0; i < n; ++i) body();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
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
    ns.push_back(std::chrono::duration<double, std::nano>(clock::now() - t0).count() / static_cast<double>(n));
  }
  std::sort(ns.begin(), ns.end());
  auto q = [&](double p) { return ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1) + 0.5)]; };
  std::printf("%-52s %9.0f ns  [%.0f-%.0f]\n", name, q(0.5), q(0.25), q(0.75));
}

// ---- prototypes of the proposed HMAC change --------------------------------

// (a) One keyed EVP_MAC_CTX re-initialised per message with a NULL key
// (OpenSSL 3 keeps the key): no EVP_MAC_CTX_dup/free per call. The context
// is mutable, so it needs the GIL (held in every method) or a lock.
struct ReusedMac {
  EVP_MAC_CTX* ctx;
  explicit ReusedMac(const std::string& key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  }
  std::string sign(std::string_view m) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    unsigned char out[32];
    size_t len = 0;
    EVP_MAC_final(ctx, out, &len, sizeof out);
    return zentov::hex_encode(out);
  }
};

// (b) HMAC from two SHA-256 states with the key pads already absorbed,
// copied by value per message: no allocation, no provider dispatch, and
// immutable after construction (thread-safe without the GIL). Uses the
// low-level SHA256_* calls, deprecated (not removed) in OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct MidstateMac {
  SHA256_CTX inner{}, outer{};
  explicit MidstateMac(const std::string& key) {
    unsigned char k[64] = {};
    if (key.size() > 64) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
      ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
      opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    }
    SHA256_Init(&inner);
    SHA256_Update(&inner, ipad, 64);
    SHA256_Init(&outer);
    SHA256_Update(&outer, opad, 64);
  }
  std::string sign(std::string_view m) const {
    SHA256_CTX c = inner;
    unsigned char h[32];
    SHA256_Update(&c, m.data(), m.size());
    SHA256_Final(h, &c);
    c = outer;
    SHA256_Update(&c, h, 32);
    SHA256_Final(h, &c);
    return zentov::hex_encode(h);
  }
};
#pragma GCC diagnostic pop

// (c) The same two states as EVP_MD_CTX (non-deprecated API), copied into
// a scratch context per message (one provider context dup per copy).
struct MdCtxMac {
  EVP_MD_CTX *inner, *outer, *scratch;
  explicit MdCtxMac(const std::string& key) {
    const EVP_MD* md = EVP_sha256();
    unsigned char k[64] = {};
    if (key.size() > 64) {
      unsigned int n = 0;
      EVP_Digest(key.data(), key.size(), k, &n, md, nullptr);
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
      ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
      opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    }
    inner = EVP_MD_CTX_new();
    outer = EVP_MD_CTX_new();
    scratch = EVP_MD_CTX_new();
    EVP_DigestInit_ex(inner, md, nullptr);
    EVP_DigestUpdate(inner, ipad, 64);
    EVP_DigestInit_ex(outer, md, nullptr);
    EVP_DigestUpdate(outer, opad, 64);
  }
  std::string sign(std::string_view m) const {
    unsigned char h[32];
    unsigned int len = 0;
    EVP_MD_CTX_copy_ex(scratch, inner);
    EVP_DigestUpdate(scratch, m.data(), m.size());
    EVP_DigestFinal_ex(scratch, h, &len);
    EVP_MD_CTX_copy_ex(scratch, outer);
    EVP_DigestUpdate(scratch, h, 32);
    EVP_DigestFinal_ex(scratch, h, &len);
    return zentov::hex_encode(h);
  }
};

// A SAX handler that keeps nothing: the floor of nlohmann's SAX parser.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Differential check of the prototype reader against read_json_fields on
// the payloads and on every single-byte mutation, deletion and truncation
// of them: whenever the prototype accepts, nlohmann must accept too and keep
// the same members. Returns the number of disagreements.
int check_fast_reader(const std::string& body) {
  const zentov::JsonSelection sel{zentov::callback_members, {}, {}};
  static const char subst[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', '1', '-', '.', 'e', 'u', 'n', 't',
                               '\x01', '\0', '\x7f', '\x80', '\xc3', '\xed', '\xf4', '\xff', 'D', '/'};
  std::vector<std::string> cases = {body};
  for (std::size_t i = 0; i <= body.size(); ++i) {
    cases.push_back(body.substr(0, i));
    if (i < body.size()) {
      cases.push_back(body.substr(0, i) + body.substr(i + 1));
      for (char c : subst) {
        std::string m = body;
        m[i] = c;
        cases.push_back(std::move(m));
      }
    }
  }
  int bad = 0, accepted = 0, declined_valid = 0;
  for (const std::string& text : cases) {
    zentov::JsonFields fast_fields;
    const bool ok = zentov::read_json_fields_fast(text, sel, fast_fields);
    const auto& fast = fast_fields.top;
    const bool top_obj = fast_fields.top_is_object;
    const zentov::JsonFields ref = zentov::read_json_fields_general(text, sel);
    if (!ok) {
      declined_valid += ref.valid;
      continue;
    }
    ++accepted;
    bool same = ref.valid && ref.top_is_object == top_obj;
    for (std::size_t i = 0; same && top_obj && i < fast.size(); ++i) {
      const auto ka = fast[i].kind == zentov::JsonField::Kind::integer ? zentov::JsonField::Kind::other : fast[i].kind;
      const auto kb = ref.top[i].kind == zentov::JsonField::Kind::integer ? zentov::JsonField::Kind::other : ref.top[i].kind;
      same = ka == kb && (ka != zentov::JsonField::Kind::string || fast[i].text == ref.top[i].text);
    }
    if (!same) ++bad;
  }
  std::printf("fast path vs general parser on %zu variants of the %zu-byte body: %d accepted, "
              "%d valid ones declined (fall back), %d disagreements\n",
              cases.size(), body.size(), accepted, declined_valid, bad);
  return bad;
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
  const ReusedMac reused_proto(key);
  ReusedMac& reused = const_cast<ReusedMac&>(reused_proto);
  const MidstateMac midstate(key);
  const MdCtxMac mdctx(key);
  for (int b = 0; b < 2; ++b) {
    if (signer.sign(bodies[b]) != sigs[b] || reused.sign(bodies[b]) != sigs[b] || midstate.sign(bodies[b]) != sigs[b] ||
        mdctx.sign(bodies[b]) != sigs[b]) {
      std::fprintf(stderr, "signature mismatch\n");
      return 1;
    }
  }

  int disagreements = 0;
  for (const std::string& body : bodies) disagreements += check_fast_reader(body);
  if (disagreements != 0) return 1;

  const zentov::JsonSelection callback_sel{zentov::callback_members, {}, {}};
  std::printf("native C++ pieces, median CPU ns per call [25th-75th percentile], %d rounds\n", g_rounds);
  for (int b = 0; b < 2; ++b) {
    const std::string& body = bodies[b];
    const std::string& sig = sigs[b];
    std::printf("-- callback body of %zu bytes\n", body.size());
    bench("check_callback (HMAC + compare + JSON fields)", [&] { keep(zentov::check_callback(signer, body, sig)); });
    bench("  HmacKey::sign (EVP_MAC_CTX_dup per call)", [&] { keep(signer.sign(body)); });
    bench("  read_json_fields (fast path, else nlohmann)", [&] { keep(zentov::read_json_fields(body, callback_sel)); });
    bench("  nlohmann sax_parse, handler keeping nothing", [&] {
      NullSax h;
      keep(nlohmann::json::sax_parse(body.begin(), body.end(), &h));
    });
    bench("  prototype: reused EVP_MAC_CTX, EVP_MAC_init(NULL key)", [&] { keep(reused.sign(body)); });
    bench("  prototype: SHA-256 midstates copied by value", [&] { keep(midstate.sign(body)); });
    bench("  prototype: EVP_MD_CTX midstates, EVP_MD_CTX_copy_ex", [&] { keep(mdctx.sign(body)); });
    bench("  read_json_fields_fast (the one-pass reader alone)", [&] {
      zentov::JsonFields f;
      keep(zentov::read_json_fields_fast(body, callback_sel, f));
      keep(f);
    });
    bench("  read_json_fields_general (nlohmann alone)", [&] { keep(zentov::read_json_fields_general(body, callback_sel)); });
  }
  std::printf("-- requests\n");
  const std::string ts = zentov::request_timestamp();
  const std::string nonce = zentov::generate_nonce();
  bench("request_timestamp", [&] { keep(zentov::request_timestamp()); });
  bench("generate_nonce (RAND_bytes 16 + hex)", [&] { keep(zentov::generate_nonce()); });
  bench("  prototype: getrandom(16) + hex", [&] {
    unsigned char b[16];
    keep(getrandom(b, sizeof b, 0));
    keep(zentov::hex_encode(b));
  });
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
  static constexpr std::string_view payment_fields[] = {"order_id", "pay_url"};
  static constexpr std::string_view status_fields[] = {
      "order_id", "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
      "refund_status_text", "amount", "settle_amount", "expired", "fail_reason"};
  bench("parse_envelope (payment reply)", [&] { keep(zentov::parse_envelope(200, reply_payment, payment_fields)); });
  bench("parse_envelope (order-status reply)", [&] { keep(zentov::parse_envelope(200, reply_status, status_fields)); });
  return 0;
}

/*
 * Tests the signature check of control API requests in stages: parsing the parameter list,
 * building the text to be signed, comparing the MAC, and finally validateSignature, which joins
 * these and writes the refusal. Requests come either from plain(), with hand-written headers, or
 * from the signing helper in apitest, often altered after signing. The validation tests send their
 * requests through check(), which turns the writer's state into an Outcome. A signature that
 * cannot be read is answered with 400, while one that does not verify gets 403.
 */
#include <gtest/gtest.h>

#include "api_test_support.h"
#include "base/json.h"
#include "service/api/api_signature.h"
#include "support/log_capture.h"

namespace {

using service::Request;
using service::ResponseWriter;
using service::SigningKey;

// Adds no headers of its own, so the caller decides whether a Date or a signature is present at
// all.
Request plain(std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "GET";
  r.target = "/tun/testme";
  r.headers = std::move(headers);
  return r;
}

// Header names in the list come back in lower case: "Host DATE" becomes "host" and "date", in the
// order given.
TEST(ParseSignature, ReadsEveryParameter) {
  auto sig = service::parseSignature(
      R"(keyId="app",algorithm="hmac-sha1",headers="(request-target) Host DATE",signature="c2lnbmF0dXJl")");
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(sig->keyId, "app");
  EXPECT_EQ(sig->algorithm, service::SignatureAlgorithm::HmacSha1);
  EXPECT_EQ(sig->headers, (std::vector<std::string>{"(request-target)", "host", "date"}));
  EXPECT_EQ(sig->signature, "c2lnbmF0dXJl");
}

// Several inputs have more than one fault, so the table fixes which is reported first. Algorithm
// names are compared with their case, and text without any parameter, such as "Bearer abcdef",
// ends like an empty value.
TEST(ParseSignature, FailuresAndTheirTexts) {
  struct Case {
    std::string value, error;
  } cases[] = {
      {R"(keyId="k",algorithm="hmac-sha256",headers="date",signature="s",extra="x")",
       "Unexpected key in signature 'extra'"},
      {R"(keyId="k",algorithm="rsa-sha256",headers="date",signature="s")", "Unknown Algorithm"},
      {R"(keyId="k",algorithm="HMAC-SHA256",headers="date",signature="s")", "Unknown Algorithm"},
      // An unexpected key is reported where it stands, before later ones.
      {R"(bogus="1",algorithm="nope")", "Unexpected key in signature 'bogus'"},
      {R"(keyId="k",algorithm="hmac-sha256",headers="date")", "Missing signature"},
      {R"(algorithm="hmac-sha256",headers="date",signature="s")", "Missing keyId"},
      {R"(keyId="k",headers="date",signature="s")", "Missing algorithm"},
      // Missing parts are reported in the order signature, keyId, algorithm.
      {R"(headers="date")", "Missing signature"},
      {R"(signature="s")", "Missing keyId"},
      {"", "Missing signature"},
      {"Bearer abcdef", "Missing signature"},
  };
  for (const auto& c : cases) {
    auto sig = service::parseSignature(c.value);
    ASSERT_FALSE(sig) << c.value;
    EXPECT_EQ(sig.error().text(), c.error) << c.value;
  }
}

TEST(ParseSignature, SkipsTextBetweenParameters) {
  // The '=', '+' and '/' inside the quotes belong to the value. A parameter ends at its closing
  // quote, and the separators and stray words after it are passed over.
  auto sig = service::parseSignature(R"( keyId="k" , junk algorithm="hmac-sha256";signature="a=b+c/d==")");
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(sig->signature, "a=b+c/d==");
  EXPECT_EQ(sig->headers, std::vector<std::string>{"date"}) << "the default list";
  // A list that is present but empty stays empty. The default of "date" applies only when the
  // parameter is left out.
  auto empty = service::parseSignature(R"(keyId="k",algorithm="hmac-sha256",headers="",signature="s")");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->headers.empty());
}

// Names match without regard to case, and of two equal headers the first one counts. The method is
// lower-cased, the target keeps its query, and no newline follows the last line. One listed header
// that the request lacks, here digest, makes the whole string fail.
TEST(SigningString, FollowsTheListedOrder) {
  Request r = plain({{"Date", "D"}, {"X-Two", "first"}, {"x-two", "second"}, {"Host", "h"}});
  r.method = "POST";
  r.target = "/tun/config?a=1";
  auto s = service::signingString({"x-two", "(request-target)", "date", "host"}, r);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "x-two: first\n(request-target): post /tun/config?a=1\ndate: D\nhost: h");
  EXPECT_FALSE(service::signingString({"date", "digest"}, r));
}

// Fixed MACs from another tool catch a mistake that the signing helper and the verifier might
// share, which a round trip between the two would not show.
TEST(VerifySignature, MatchesMacsMadeByOpenssl) {
  // Computed with: printf '(request-target): get /tun/testme\ndate: <date>' |
  //   openssl dgst -<hash> -hmac 0123456789abcdefgh -binary | base64
  struct Case {
    std::string algorithm, mac;
  } cases[] = {
      {"hmac-sha256", "WvMlJnSV+cWcNczaMmNBfhvPnPjFYLLeJsmoUnv+724="},
      {"hmac-sha1", "5wG9z3yrWLSOzkwkJjNMQioYGYc="},
  };
  const SigningKey key(apitest::kKey);
  for (const auto& c : cases) {
    Request r = plain({{"Date", apitest::kDate}});
    auto sig = service::parseSignature("keyId=\"k\",algorithm=\"" + c.algorithm +
                                       "\",headers=\"(request-target) date\",signature=\"" + c.mac + "\"");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(service::verifySignature(*sig, r, key)) << c.algorithm;
    // This key has 18 characters like the right one, so the refusal comes from its content and not
    // from its length.
    EXPECT_FALSE(service::verifySignature(*sig, r, SigningKey("another-key-000000"))) << c.algorithm;
  }
}

// For an accepted request the other fields stay zero or empty. A code of -1 means that the body
// could not be decoded.
struct Outcome {
  bool ok;
  int status;
  std::int64_t code;
  std::string description;
};

// Runs one validation on a fresh writer. A null key stands for a service without a configured key.
// The shape of the answer is checked here too, so the tests compare just the status, code and
// text.
Outcome check(const Request& r, const SigningKey* key) {
  ResponseWriter w;
  const bool ok = service::validateSignature(w, r, key).has_value();
  if (ok) {
    EXPECT_FALSE(w.wroteHeader()) << "an accepted request must be left to the handler";
    return {true, 0, 0, ""};
  }
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  auto env = base::json::decode<service::JsonErrResponse>(w.body());
  EXPECT_TRUE(env) << w.body();
  EXPECT_TRUE(w.body().ends_with("}\n")) << w.body();
  return {false, w.status(), env ? env->ErrorCode : -1, env ? env->ErrorDescription : ""};
}

// The cases that answer 403 share one text, whatever the reason for the mismatch. Among them is a
// MAC that is correct but covers only the request target, because the date has to be signed as
// well.
TEST(ValidateSignature, AcceptsAndRefusesAsTheTableSays) {
  using apitest::SignOptions;
  const SigningKey key(apitest::kKey);
  const std::string notVerified = service::kSignatureNotVerified;
  struct Case {
    std::string name;
    // A function rather than a finished request, so that a case can sign first and then change
    // what was signed.
    std::function<Request()> make;
    bool ok;
    int status;
    std::string description;
  } cases[] = {
      {"sha256", [] { return apitest::signedRequest("GET", "/tun/testme"); }, true, 0, ""},
      {"sha1", [] { return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.algorithm = "hmac-sha1"}); },
       true, 0, ""},
      {"authorization form",
       [] { return apitest::signedRequest("POST", "/tun/config", "{}", SignOptions{.viaAuthorization = true}); }, true,
       0, ""},
      {"date and host only",
       [] { return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.headers = "date host"}); }, true, 0,
       ""},
      {"no headers parameter: date alone",
       [] {
         // With the headers parameter left out, the verifier assumes "date". A MAC over the date
         // alone therefore matches, while the next case, whose MAC also covers the request target,
         // does not.
         return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.headers = "date", .omitHeadersParam = true});
       },
       true, 0, ""},
      {"no headers parameter, MAC over more",
       [] { return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.omitHeadersParam = true}); }, false,
       403, notVerified},
      {"no header", [] { return plain({{"Date", apitest::kDate}}); }, false, 400,
       "No Signature header found in request"},
      {"unknown parameter",
       [] {
         return plain({{"Signature", R"(keyId="k",algorithm="hmac-sha256",headers="date",signature="x",nonce="1")"}});
       },
       false, 400, "Unexpected key in signature 'nonce'"},
      {"unknown algorithm",
       [] { return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.algorithm = "hmac-sha512"}); },
       false, 400, "Unknown Algorithm"},
      {"authorization of another scheme", [] { return plain({{"Authorization", "Bearer abc"}}); }, false, 400,
       "Missing signature"},
      {"date not signed, right MAC",
       [] { return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.headers = "(request-target)"}); },
       false, 403, notVerified},
      {"tampered date",
       [] {
         auto r = apitest::signedRequest("GET", "/tun/testme");
         // Index 1 is the Date header, because signedRequest adds Host first, then Date, then the
         // signature. The MAC still covers the old date.
         r.headers[1].second = "Wed, 16 Dec 2026 02:00:00 GMT";
         return r;
       },
       false, 403, notVerified},
      {"other target",
       [] {
         auto r = apitest::signedRequest("GET", "/tun/testme");
         r.target = "/tun/delete";
         return r;
       },
       false, 403, notVerified},
      {"other method",
       [] {
         auto r = apitest::signedRequest("GET", "/tun/config");
         r.method = "POST";
         return r;
       },
       false, 403, notVerified},
      {"wrong key",
       [] { return apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.key = "not-the-key-123456"}); },
       false, 403, notVerified},
      {"signed header missing",
       [] {
         // The helper signs an absent header as an empty value, so a MAC exists. The verifier
         // cannot build its text without x-extra and refuses with 403.
         auto r = apitest::signedRequest("GET", "/tun/testme", "", SignOptions{.headers = "date x-extra"});
         return r;
       },
       false, 403, notVerified},
      {"truncated MAC",
       [] {
         auto r = apitest::signedRequest("GET", "/tun/testme");
         auto& v = r.headers.back().second;
         // The value ends in the last base64 digit, one '=' and the closing quote, so size - 3 is
         // that digit. Removing it leaves 43 of 44 characters with the quotes intact: parsing
         // succeeds and verification fails.
         v.erase(v.size() - 3, 1);
         return r;
       },
       false, 403, notVerified},
  };
  for (const auto& c : cases) {
    const Outcome o = check(c.make(), &key);
    EXPECT_EQ(o.ok, c.ok) << c.name;
    // Status and text are meaningful for refusals alone. If the outcome itself was wrong, the line
    // above has already reported it.
    if (c.ok || o.ok) continue;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.code, service::ErrCodeRequestRefused) << c.name;
    EXPECT_EQ(o.description, c.description) << c.name;
  }
}

TEST(ValidateSignature, SignatureHeaderWinsOverAuthorization) {
  const SigningKey key(apitest::kKey);
  auto r = apitest::signedRequest("GET", "/tun/testme");
  // Read by itself, this header holds no parameters and would be refused. Acceptance shows that it
  // is not consulted when a Signature header is present.
  r.headers.emplace_back("Authorization", "Signature garbage");
  EXPECT_TRUE(check(r, &key).ok);
}

// The unsigned request gets 403 here but 400 when a key is configured, so the missing key is
// noticed before the signature header is looked at.
TEST(ValidateSignature, WithoutAKeyEveryRequestIsRefused) {
  for (const auto& r : {apitest::signedRequest("GET", "/tun/testme"), plain({})}) {
    const Outcome o = check(r, nullptr);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(o.code, service::ErrCodeRequestRefused);
    EXPECT_EQ(o.description, service::kNoSigningKey);
  }
}

TEST(ValidateSignature, LogsFailuresWithoutTheKey) {
  testsupport::LogCapture logs;
  const SigningKey key(apitest::kKey);
  // The two calls fail at different stages: this one has no signature to read, the next has one
  // made with another key. Each stage has its own log line.
  check(plain({}), &key);
  check(apitest::signedRequest("GET", "/tun/testme", "", {.key = "not-the-key-123456"}), &key);
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("EROR Signature retrieval failed, err:No Signature header found in request"));
  EXPECT_TRUE(logs.contains("EROR Signature verification failed, err:request signature did not verify"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(apitest::kKey), std::string::npos) << l;
}

}  // namespace

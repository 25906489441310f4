/*
 * Exercises the HTTP building blocks beneath the endpoints directly, without signatures or a
 * network: the response writer, request parsing, the JSON error envelope, content type detection
 * and the router's path lookup. The rules pinned here, such as the first status winning, are ones
 * the handlers and the server rely on.
 */
#include <gtest/gtest.h>

#include "service/api/api_http.h"

namespace {

using service::Request;
using service::ResponseWriter;

// A later setHeader replaces an earlier one whatever the case of the name, but once writeHeader
// has run, status and headers are fixed. The body can still grow.
TEST(ResponseWriter, FirstStatusAndHeadersStand) {
  ResponseWriter w;
  EXPECT_EQ(w.status(), 200) << "nothing written means 200";
  EXPECT_FALSE(w.wroteHeader());
  w.setHeader("Content-Type", "a");
  w.setHeader("content-type", "b");
  w.writeHeader(404);
  w.writeHeader(500);
  w.setHeader("X-Late", "ignored");
  w.write("x");
  w.write("y");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().size(), 1u);
  EXPECT_EQ(w.header("CONTENT-TYPE"), "b");
  EXPECT_FALSE(w.header("X-Late"));
  EXPECT_EQ(w.body(), "xy");

  // The first write without a status settles it as 200.
  ResponseWriter implicit;
  implicit.write("z");
  EXPECT_TRUE(implicit.wroteHeader());
  EXPECT_EQ(implicit.status(), 200);
}

TEST(Request, PathAndHeaders) {
  // Escapes are decoded, so %63 becomes "c", while broken ones such as "%2" or "%zz" stay as they
  // were and don't fail the request.
  struct Case {
    std::string target, path;
  } cases[] = {
      {"/tun/config", "/tun/config"},          {"/tun/config?x=1&y=%20", "/tun/config"},
      {"/tun/%63onfig", "/tun/config"},        {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},                       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Request{.target = c.target}.path(), c.path) << c.target;

  // For a repeated header the first value counts.
  Request r{.headers = {{"Date", "one"}, {"date", "two"}}};
  EXPECT_EQ(r.header("DATE"), "one");
  EXPECT_FALSE(r.header("Host"));
}

TEST(JSONError, WritesTheEnvelopeWithEscapes) {
  ResponseWriter w;
  service::bldSndJSONError(w, 403, service::ErrCodeRequestRefused, "a<b>&c");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(),
            "{\"request_id\":\"\",\"error_code\":1002,\"error_description\":\"a\\u003cb\\u003e\\u0026c\",\"data\":null}\n");
}

TEST(DetectContentType, TextOrBinary) {
  EXPECT_EQ(service::detectContentType("{\"a\":1}\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(service::detectContentType("tab\tcr\r\n"), "text/plain; charset=utf-8");
  // The length is given because a plain literal would end at the zero byte and look like text.
  EXPECT_EQ(service::detectContentType(std::string("a\0b", 3)), "application/octet-stream");
}

TEST(Router, ExactPathsOnly) {
  service::Router router;
  int calls = 0;
  router.handle("/x", [&](ResponseWriter& w, const Request&) {
    ++calls;
    w.write("ok");
  });
  // Matching is case-sensitive and ignores only the query, so two of the five targets reach the
  // handler.
  for (const std::string t : {"/x", "/x?q", "/X", "/x/", "/xy"}) {
    ResponseWriter w;
    router.serve(w, Request{.method = "GET", .target = t});
    EXPECT_EQ(w.status(), (t == "/x" || t == "/x?q") ? 200 : 404) << t;
  }
  EXPECT_EQ(calls, 2);
}

}  // namespace

#pragma once
// The control API's view of HTTP, free of any network library: the request
// a handler reads, the response it writes, the route table, and the JSON
// error envelope. Handlers are plain functions; the server (api_server.h)
// runs them and sends what they wrote.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "service/records/config.h"

namespace service {

struct Request {
  std::string method{};  // as received, e.g. "GET"
  std::string target{};  // path with query, as received
  std::vector<std::pair<std::string, std::string>> headers{};  // in arrival order
  std::string body{};

  // First value of a header (names compare case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  // The path part of the target, percent-decoded.
  std::string path() const;
};

// Collects one response. The first writeHeader (or write) fixes the status
// and the headers; later header changes are ignored, as are later statuses.
class ResponseWriter {
 public:
  void setHeader(std::string name, std::string value);
  void writeHeader(int status);
  void write(std::string_view bytes);

  bool wroteHeader() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Where a handler runs. Handlers that call the tunnel manager may wait
// seconds for its lock, so they run on the server's worker pool; handlers
// that never block may run on the I/O thread.
enum class RunOn { Workers, IoThread };

struct Route {
  HandlerFunc handler;
  RunOn runOn = RunOn::Workers;
  // Runs on the request's header alone, before any of its body is read (on
  // the I/O thread, so it must not block): it writes a refusal, or nothing
  // to let the request through. Unset: every request goes through.
  HandlerFunc admit{};
};

// Paths are matched exactly; the server answers any other path with a plain
// 404. Registering must be finished before the server starts.
class Router {
 public:
  void handle(std::string path, HandlerFunc handler, RunOn runOn = RunOn::Workers, HandlerFunc admit = {});
  const Route* find(std::string_view path) const;
  // Runs the route for `req` (or the plain 404): its admission, then, unless
  // that refused, its handler.
  void serve(ResponseWriter& w, const Request& req) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// The router's reply to an unknown path: plain text, no envelope.
void notFound(ResponseWriter& w);

// Sets "Content-Type: application/json; charset=utf-8", writes `status`,
// then `value` as JSON followed by a line feed.
void JSONError(ResponseWriter& w, const base::json::Json& value, int status);
// A JsonErrResponse with `errCode` and `description` (no request id, no
// data), sent with JSONError.
void bldSndJSONError(ResponseWriter& w, int status, std::int64_t errCode, std::string description);

// HTTP statuses used with the envelope.
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusInternalError = 500;
inline constexpr int kStatusServiceUnavailable = 503;

// The content type the server gives a body whose handler set none: text
// without control bytes is "text/plain; charset=utf-8".
std::string detectContentType(std::string_view body);

}  // namespace service

/*
 * Turns a request target into a path, a path into a route, and a route's output into a collected
 * response, without touching a socket. Admission and handler write into a ResponseWriter, whose
 * contents the caller sends afterwards. The status doubles as the writer's state: zero means
 * nothing is written yet, while any other value freezes the headers and tells Router::serve that
 * the admission has refused.
 */
#include "service/api/api_http.h"

#include <algorithm>
#include <cctype>

namespace service {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal reads as many characters of b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& hs,
                                      std::string_view name) {
  for (const auto& [k, v] : hs)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return findHeader(headers, name); }

std::string Request::path() const {
  std::string_view raw(target);
  // The query is cut before decoding, so an encoded "%3F" stays in the path. "/tun/%63onfig?x=1"
  // becomes "/tun/config", as 6*16+3 is 99, the letter c. A broken escape such as "%zz" is kept as
  // it stands.
  raw = raw.substr(0, raw.find('?'));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

void ResponseWriter::setHeader(std::string name, std::string value) {
  if (wroteHeader()) return;
  for (auto& [k, v] : headers_)
    if (equalFold(k, name)) {
      // Replacing in place keeps a name from occurring twice.
      v = std::move(value);
      return;
    }
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::writeHeader(int status) {
  if (!wroteHeader()) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  // Does nothing if a status was already fixed, so an error's body keeps its error status.
  writeHeader(200);
  body_.append(bytes);
}

std::optional<std::string> ResponseWriter::header(std::string_view name) const { return findHeader(headers_, name); }

void Router::handle(std::string path, HandlerFunc handler, RunOn runOn, HandlerFunc admit) {
  // Registering a path again replaces its earlier route.
  routes_[std::move(path)] = Route{std::move(handler), runOn, std::move(admit)};
}

const Route* Router::find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::serve(ResponseWriter& w, const Request& req) const {
  const Route* r = find(req.path());
  if (!r) return notFound(w);
  if (r->admit) r->admit(w, req);
  if (!w.wroteHeader()) r->handler(w, req);
}

void notFound(ResponseWriter& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(kStatusNotFound);
  w.write("404 page not found\n");
}

void JSONError(ResponseWriter& w, const base::json::Json& value, int status) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(base::json::dump(value) + "\n");
}

void bldSndJSONError(ResponseWriter& w, int status, std::int64_t errCode, std::string description) {
  JsonErrResponse resp;
  resp.ErrorCode = errCode;
  resp.ErrorDescription = std::move(description);
  JSONError(w, base::json::Json(resp), status);
}

std::string detectContentType(std::string_view body) {
  // Only the first 512 bytes count. Tab, line feed, carriage return and escape (0x1B) pass as
  // text.
  const auto head = body.substr(0, 512);
  for (unsigned char c : head)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace service

/*
 * Finds the end of an HTTP head in a growing buffer and turns the head into plain fields using
 * Beast's parser. The scanner is called again after each append and resumes where it stopped;
 * request bytes are also checked as they arrive, before the parser sees them. Once the blank line
 * is there, the head is cut out of the buffer and parsed in one go. Between calls the caller may
 * only append, since the scanner keeps its position as an offset.
 */
#include "net/http_head_parse.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace net {

namespace http = boost::beast::http;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string malformed(std::string_view why) { return std::string(kMalformedHead) + ": " + std::string(why); }

// Position just behind the blank line that ends a head, or npos.
std::size_t headEnd(const std::string& buf, std::size_t from) {
  // The blank line may be split across reads, so the search steps back three bytes. If "\r\n\r"
  // filled offsets 7 to 9 and `from` is 10, it starts at 7 and still matches.
  std::size_t start = from > 3 ? from - 3 : 0;
  std::size_t p = buf.find("\r\n\r\n", start);
  return p == std::string::npos ? p : p + 4;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the request head's bytes buf[from, to); empty when they may be
// part of one. `methodEnded` carries over between calls, so that every
// byte is looked at once however the head arrives.
std::string checkRequestBytes(const std::string& buf, std::size_t from, std::size_t to, bool& methodEnded) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(buf[i]);
    if (c == '\n' && (i == 0 || buf[i - 1] != '\r')) return malformed("bare LF line ending");
    // Looks back from the following byte, so a CR that is last in the buffer passes for now and is
    // judged when the next byte arrives.
    if (i > 0 && buf[i - 1] == '\r' && c != '\n') return malformed("bare CR");
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f)
      return malformed(std::string("control byte 0x") + kHex[c >> 4] + kHex[c & 15]);
  }
  // The method: a token up to the first space.
  for (std::size_t i = from; i < to && !methodEnded; ++i) {
    if (buf[i] == ' ') {
      // A space at offset 0 means the method is empty.
      if (i == 0) return malformed("invalid method");
      methodEnded = true;
    } else if (!isTokenChar(static_cast<unsigned char>(buf[i]))) {
      return malformed("invalid method");
    }
  }
  return {};
}

template <bool isRequest>
bool parseHead(const std::string& raw, HttpHead& h, std::string& error) {
  http::parser<isRequest, http::empty_body> p;
  // The limit is one more than the head's own size, so Beast's default limit never refuses a head
  // that the scanner let through.
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(raw.size() + 1, UINT32_MAX)));
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(raw), ec);
  // need_more is no failure in itself; whether the header was completed is tested next.
  if (ec && ec != http::error::need_more) {
    error = malformed(ec.message());
    return false;
  }
  if (!p.is_header_done()) {
    error = std::string(kMalformedHead);
    return false;
  }
  const auto& m = p.get();
  h = HttpHead{};
  h.raw = raw;
  h.version = static_cast<int>(m.version());
  h.keepAlive = m.keep_alive();
  for (const auto& f : m) h.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if constexpr (isRequest) {
    h.method = std::string(m.method_string());
    h.target = std::string(m.target());
    // "Content-Length: 0" counts as no body, while chunked coding counts as one without looking at
    // its size.
    h.hasBody = m.chunked() || (m.has_content_length() && p.content_length().value_or(0) > 0);
  } else {
    h.status = static_cast<int>(m.result_int());
    h.reason = std::string(m.reason());
    // Set for every response, whatever its status or length headers say.
    h.hasBody = true;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpHead::get(std::string_view name) const {
  // The first match wins when a name occurs more than once; getAll keeps them all, in order.
  for (const auto& h : headers)
    if (iequal(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> HttpHead::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequal(h.name, name)) out.push_back(h.value);
  return out;
}

bool parseRequestHead(const std::string& raw, HttpHead& out, std::string& error) {
  return parseHead<true>(raw, out, error);
}

bool parseResponseHead(const std::string& raw, HttpHead& out, std::string& error) {
  return parseHead<false>(raw, out, error);
}

HttpHeadScanner::State HttpHeadScanner::scan(std::string& buf, HttpHead& head, std::string& error) {
  const std::size_t end = headEnd(buf, scanned_);
  // Only the head: what follows it may be anything (a tunnel's bytes).
  if (isRequest_) {
    // Checked even while the end is missing, so "GET / HTTP/1.1\n" fails at once instead of
    // waiting for more input.
    error = checkRequestBytes(buf, scanned_, end == std::string::npos ? buf.size() : end, methodEnded_);
    if (!error.empty()) return State::Failed;
  }
  if (end != std::string::npos) {
    std::string raw = buf.substr(0, end);
    // Removed before parsing, so `buf` loses the head even when the parse fails. The resets below
    // let the same scanner take the next head from offset 0.
    buf.erase(0, end);
    scanned_ = 0;
    methodEnded_ = false;
    const bool ok = isRequest_ ? parseRequestHead(raw, head, error) : parseResponseHead(raw, head, error);
    return ok ? State::Done : State::Failed;
  }
  scanned_ = buf.size();
  // Applies only while the head is incomplete: with a maximum of 100, 99 bytes ask for more and
  // 100 fail.
  if (buf.size() >= maxHead_) {
    error = std::string(kHeadTooLarge);
    return State::Failed;
  }
  return State::NeedMore;
}

}  // namespace net

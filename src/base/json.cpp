/*
 * Turns JSON text into values and back, and supplies the scalar decoders and the error type that
 * record decoding rests on. Parsing scans the raw text for nesting before the library sees it, and
 * hands failures back as results. The decoders throw DecodeError instead; readField catches it at
 * each record level, adds its key and rethrows, until decodeJson turns the finished message into a
 * result.
 */
#include "base/json.h"

#include <fmt/format.h>

namespace base::json {

std::string dump(const Json& j, int indent) {
  // Replacing invalid UTF-8 keeps dump from throwing on bad input texts.
  const std::string raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  // The serialiser writes <, >, & and the two line separators raw only inside
  // texts (never as structure), and never right after a lone backslash, so a
  // byte-wise substitution escapes exactly the text content.
  std::string out;
  // Each escape grows the text, so a sixteenth is added up front: 1600 raw bytes reserve 1700.
  // More escapes than that only cost a reallocation.
  out.reserve(raw.size() + raw.size() / 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Other characters led by E2, such
        // as the euro sign (E2 82 AC), pass through unchanged.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The parser itself is iterative, but copying and printing values recurse, so
// the nesting is bounded up front.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // A stray closer can take the depth below zero, but the parser then rejects the text at that
      // very closer.
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  if (tooDeep(text)) return fail(fmt::format("invalid JSON: exceeded max depth {}", kMaxDepth));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != what.npos)
      what.remove_prefix(pos + 2);
    return fail(fmt::format("invalid JSON: {}", what));
  }
}

DecodeError::DecodeError(std::string found, std::string wantedType)
    : found_(std::move(found)), wantedType_(std::move(wantedType)) {
  rebuild();
}

void DecodeError::addField(std::string_view record, std::string_view key) {
  // The innermost field unwinds first, so keys go in front: "port", then "server", gives
  // server.port.
  path_.insert(path_.begin(), std::string(key));
  record_ = record;
  rebuild();
}

// The text is built on every change because what() is noexcept and only returns a pointer into it.
void DecodeError::rebuild() {
  if (path_.empty()) {
    message_ = fmt::format("json: cannot unmarshal {} into value of type {}", found_, wantedType_);
  } else {
    message_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", found_, record_,
                           fmt::join(path_, "."), wantedType_);
  }
}

std::string describeValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

bool isRecord(const Json& j, std::string_view recordName) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw DecodeError(describeValue(j), std::string(recordName));
  return true;
}

void decodeValue(const Json& j, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) throw DecodeError(describeValue(j), "string");
  out = j.get_ref<const std::string&>();
}

void decodeValue(const Json& j, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) throw DecodeError(describeValue(j), "bool");
  out = j.get<bool>();
}

// Unlike the other scalar decoders, null is stored here as a value.
void decodeValue(const Json& j, Json& out) { out = j; }

}  // namespace base::json

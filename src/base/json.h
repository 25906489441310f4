#pragma once
// JSON text and record decoding on top of nlohmann::ordered_json.
//
// Records decode the way the desktop application's peers expect: unknown keys
// are ignored, a missing key or null leaves a field at its current value
// (null empties a list or an optional), and any type mismatch, including a
// number out of the field's range, fails the whole decode.
//
// Records provide ADL `to_json`/`from_json` for ordered_json; their from_json
// uses `isRecord` and `readField` below, which throw `DecodeError`. Only the
// `decode` helpers should be used to run a decode: they turn every exception
// into a base::Error.

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused when parsing.
inline constexpr int kMaxDepth = 10000;

// Serialises `j` (compact for indent < 0, else `indent` blanks per level).
// Inside texts <, >, & and U+2028/U+2029 are written as \u escapes, so the
// output can be embedded in HTML or script; invalid UTF-8 becomes U+FFFD.
std::string dump(const Json& j, int indent = -1);

// Parses one JSON value; the whole text must be that value.
Result<Json> parse(std::string_view text);

// Thrown inside from_json; carries the offending value kind, the wanted type
// and the key path so the final text names the field.
class DecodeError : public std::exception {
 public:
  DecodeError(std::string found, std::string wantedType);
  // Called while unwinding through a record's field: prepends `key` and makes
  // `record` the outermost record named in the message.
  void addField(std::string_view record, std::string_view key);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  void rebuild();
  std::string found_;
  std::string wantedType_;
  std::string record_;
  std::vector<std::string> path_;
  std::string message_;
};

// "number 300", "string", "array", ... as used in decode messages.
std::string describeValue(const Json& j);

// True when `j` is an object; false for null (the record keeps its values);
// throws DecodeError for any other value.
bool isRecord(const Json& j, std::string_view recordName);

// Field decoders, one per C++ type. Null leaves scalars unchanged.
void decodeValue(const Json& j, std::string& out);
void decodeValue(const Json& j, bool& out);
void decodeValue(const Json& j, Json& out);

template <typename T>
  requires std::integral<T> && (!std::same_as<T, bool>)
constexpr std::string_view integerTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <typename T>
  requires std::integral<T> && (!std::same_as<T, bool>)
void decodeValue(const Json& j, T& out) {
  if (j.is_null()) return;
  const auto fail = [&] { throw DecodeError(describeValue(j), std::string(integerTypeName<T>())); };
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (!std::in_range<T>(v)) fail();
    out = static_cast<T>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (!std::in_range<T>(v)) fail();
    out = static_cast<T>(v);
  } else {
    fail();  // floats included: 1.0 is not an integer literal
  }
}

template <typename T>
concept JsonRecord = requires(const Json& j, T& v) { from_json(j, v); };

template <JsonRecord T>
void decodeValue(const Json& j, T& out) {
  from_json(j, out);
}

template <typename T>
void decodeValue(const Json& j, std::optional<T>& out);

template <typename T>
void decodeValue(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) throw DecodeError(describeValue(j), "list");
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    decodeValue(e, v);
    out.push_back(std::move(v));
  }
}

template <typename T>
void decodeValue(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  decodeValue(j, v);
  out = std::move(v);
}

// Decodes obj[key] into `out` when the key is present.
template <typename T>
void readField(const Json& obj, std::string_view recordName, std::string_view key, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return;
  try {
    decodeValue(*it, out);
  } catch (DecodeError& e) {
    e.addField(recordName, key);
    throw;
  }
}

// Encoders for the field types nlohmann does not know: an absent optional is
// null.
template <typename T>
Json encodeValue(const T& v) {
  return Json(v);
}
template <typename T>
Json encodeValue(const std::optional<T>& v) {
  return v ? encodeValue(*v) : Json(nullptr);
}

// Runs from_json on an already parsed value; every failure becomes an Error.
template <typename T>
Result<T> decodeJson(const Json& j) {
  try {
    T out{};
    decodeValue(j, out);
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("json: unknown decode failure");
  }
}

// Parses `text` and decodes it into a T.
template <typename T>
Result<T> decode(std::string_view text) {
  auto j = parse(text);
  if (!j) return std::unexpected(j.error());
  return decodeJson<T>(*j);
}

// Serialises a record.
template <typename T>
std::string encode(const T& v, int indent = -1) {
  return dump(encodeValue(v), indent);
}

}  // namespace base::json

/*
 * Converts between bytes and standard base64, and builds the WireGuard key functions on top. Key
 * text goes through base64Decode() and a size check to become a Key32, and wgKeyString() turns it
 * back; wgPublicKey() works on the raw bytes through OpenSSL.
 */
#include "crypto/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

namespace crypto {
namespace {

// Returns the 6-bit value of a base64 character, or -1 for any other, including '=', which the
// decoder handles itself.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes gives 4 characters, so a 32-byte key takes 34 / 3 * 4 = 44.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46, or "TWFu". The uint8_t casts prevent sign extension of bytes above
    // 0x7F.
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], '='};
  }
  return out;
}

base::Result<std::string> base64Decode(std::string_view in) {
  auto illegal = [](size_t at) { return base::fail(fmt::format("illegal base64 data at input byte {}", at)); };
  // The reported offset is that of the last byte: 4 for length 5, 5 for length 6, 6 for length 7.
  if (in.size() % 4 != 0) return illegal(in.size() - in.size() % 4 + (in.size() % 4 == 1 ? 0 : in.size() % 4 - 1));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      bool last = i + 4 == in.size();
      // Padding counts only in the third and fourth places of the last group; anywhere else '='
      // falls through and is refused as an illegal character.
      if (c == '=' && last && k >= 2) {
        if (k == 2 && in[i + 3] != '=') return illegal(i + 2);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return illegal(i + k);
      v[k] = value(c);
      if (v[k] < 0) return illegal(i + k);
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // Each '=' removes one output byte: "TQ==" has pad 2 and yields only "M".
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

base::Result<Key32> parseWgKey(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw) return std::unexpected(base::wrapf(raw.error(), "wgtypes: failed to parse base64-encoded key: {}", raw.error()));
  // Valid base64 can still have the wrong length, and the copy below relies on exactly 32 bytes.
  if (raw->size() != 32) return base::fail(fmt::format("wgtypes: incorrect key size: {}", raw->size()));
  Key32 k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::string wgKeyString(const Key32& key) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

base::Result<Key32> wgPublicKey(const Key32& priv) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), &EVP_PKEY_free);
  if (!pk) return base::fail("invalid X25519 private key");
  Key32 pub{};
  // In: the buffer's capacity. Out: the length written, which must fill the whole key.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1 || len != pub.size())
    return base::fail("cannot derive X25519 public key");
  return pub;
}

}  // namespace crypto

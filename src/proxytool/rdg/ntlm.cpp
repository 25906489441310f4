/*
 * Decides how to treat a request's NTLM authorization and builds the server's challenge.
 * inspectAuthorization picks one Authorization value, decodes it and reads the message type;
 * SendChallenge is its cue for the caller to send the bytes of NewChallengeMessage. That function
 * draws eight random bytes and hands them to ChallengeMessage, which does the whole layout and
 * gives the same bytes for the same input. No state is kept between calls.
 */
#include "proxytool/rdg/ntlm.h"

#include <openssl/rand.h>

#include "base/log.h"
#include "crypto/base64.h"
#include "proxytool/rdg/packets.h"

namespace proxytool::rdg {

namespace {

// AV_PAIR ids of [MS-NLMP] 2.2.2.1.
enum AvId : std::uint16_t {
  MsvAvEOL = 0,
  MsvAvNbComputerName = 1,
  MsvAvNbDomainName = 2,
  MsvAvDnsComputerName = 3,
  MsvAvDnsDomainName = 4,
  MsvAvDnsTreeName = 5,
};

// ASCII names only (ours are): each byte becomes one UTF-16LE unit.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (unsigned char c : ascii) putLe16(out, c);
  return out;
}

// The length field counts encoded bytes, not letters: "CORVEL" has 6 letters, so its length is 12
// and the whole pair takes 16 bytes.
void putAv(std::string& s, AvId id, std::string_view value) {
  putLe16(s, id);
  putLe16(s, static_cast<std::uint16_t>(value.size()));
  s.append(value);
}

// Sum of the fixed fields: signature 8, type 4, target name 8, flags 4, challenge 8, reserved 8,
// target information 8 and version 8 make 56. Resizing any of them means changing this too.
constexpr std::uint32_t kPayloadOffset = 56;

}  // namespace

std::string ChallengeMessage(const std::array<std::uint8_t, 8>& challenge, const NtlmNames& names) {
  std::string info;
  putAv(info, MsvAvNbDomainName, utf16le(names.netbiosDomain));
  putAv(info, MsvAvNbComputerName, utf16le(names.netbiosComputer));
  putAv(info, MsvAvDnsDomainName, utf16le(names.dnsDomain));
  putAv(info, MsvAvDnsComputerName, utf16le(names.dnsComputer));
  putAv(info, MsvAvDnsTreeName, utf16le(names.dnsTree));
  putAv(info, MsvAvEOL, "");

  // The explicit length keeps the closing NUL, which construction from a plain C string would
  // drop.
  std::string m("NTLMSSP\0", 8);
  putLe32(m, 2);  // MessageType
  // TargetNameFields: empty, at the start of the payload.
  putLe16(m, 0);
  putLe16(m, 0);
  putLe32(m, kPayloadOffset);
  putLe32(m, kChallengeFlags);
  m.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  m.append(8, '\0');  // Reserved
  // TargetInfoFields.
  putLe16(m, static_cast<std::uint16_t>(info.size()));
  putLe16(m, static_cast<std::uint16_t>(info.size()));
  putLe32(m, kPayloadOffset);
  // Version: 5.1, build 2600, 3 reserved bytes, NTLMSSP_REVISION_W2K3.
  m += static_cast<char>(5);
  m += static_cast<char>(1);
  putLe16(m, 2600);
  m.append(3, '\0');
  m += static_cast<char>(15);
  m += info;
  return m;
}

base::Result<std::string> NewChallengeMessage(const NtlmNames& names) {
  std::array<std::uint8_t, 8> challenge{};
  // RAND_bytes returns 1 on success; with any other result the array must not go out as a
  // challenge.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
    return base::fail("random source failed for the NTLM server challenge");
  return ChallengeMessage(challenge, names);
}

NtlmAction inspectAuthorization(const std::vector<std::string>& values) {
  bool anyNtlm = false;
  for (const auto& v : values) anyNtlm = anyNtlm || v.starts_with("NTLM");
  if (!anyNtlm) {
    LOG_INFO("no authorization header or NTLM in authorization header");
    return NtlmAction::PassOn;
  }
  // Not null after the loop, because a value starting with NTLM was found above. The first match
  // wins, so a Negotiate value listed ahead of the NTLM one is the one decoded.
  const std::string* value = nullptr;
  for (const auto& v : values)
    if (v.starts_with("NTLM") || v.starts_with("Negotiate")) {
      value = &v;
      break;
    }
  // Split at blanks: the second part is the base64 data.
  std::vector<std::string_view> parts;
  std::string_view rest(*value);
  for (;;) {
    auto b = rest.find(' ');
    parts.push_back(rest.substr(0, b));
    if (b == std::string_view::npos) break;
    rest = rest.substr(b + 1);
  }
  if (parts.size() < 2) {
    LOG_ERROR("missing NTLM/Negotiate data");
    return NtlmAction::PassOn;
  }
  auto data = crypto::base64Decode(parts[1]);
  if (!data) {
    LOG_ERROR("{}", data.error());
    return NtlmAction::PassOn;
  }
  // Eight signature bytes and four type bytes: anything shorter would make the read at offset 8
  // run past the end.
  if (data->size() < 12) {
    LOG_ERROR("NTLM data is too short");
    return NtlmAction::PassOn;
  }
  std::uint32_t type = le32(reinterpret_cast<const unsigned char*>(data->data()) + 8);
  if (type == 1) return NtlmAction::SendChallenge;
  if (type == 3) return NtlmAction::PassOn;
  LOG_ERROR("invalid NTLM request type: {}", type);
  return NtlmAction::PassOn;
}

}  // namespace proxytool::rdg

#pragma once
// The NTLM step of the RD gateway: a client's NEGOTIATE_MESSAGE is answered
// with a CHALLENGE_MESSAGE of [MS-NLMP] 2.2.1.2, built here by a small
// encoder of our own (no Debian package encodes NTLM server messages); its
// AUTHENTICATE_MESSAGE is let through unexamined. Access is governed by the
// login check and the user's certificate at the access tier.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace proxytool::rdg {

// NEGOTIATE_UNICODE | REQUEST_TARGET | SIGN | DATAGRAM | NTLM | ALWAYS_SIGN |
// EXTENDED_SESSIONSECURITY | IDENTIFY | TARGET_INFO | VERSION | 128 | KEY_EXCH.
inline constexpr std::uint32_t kChallengeFlags = 0x62988255;

// The five names of the target-information list (fixed names of our
// choosing: the gateway is a local program, not a domain member).
struct NtlmNames {
  std::string netbiosDomain = "CORVEL";
  std::string netbiosComputer = "CORVELPROXY";
  std::string dnsDomain = "corvel.local";
  std::string dnsComputer = "corvelproxy.corvel.local";
  std::string dnsTree = "corvel.local";
};

// The CHALLENGE_MESSAGE: signature "NTLMSSP\0", type 2, empty target name,
// kChallengeFlags, `challenge`, 8 reserved zero bytes, the target
// information (NetBIOS domain, NetBIOS computer, DNS domain, DNS computer,
// DNS tree, end of list; names in UTF-16LE) and the version 5.1 build 2600
// NTLM revision 15. The payload starts at offset 56.
std::string ChallengeMessage(const std::array<std::uint8_t, 8>& challenge, const NtlmNames& names = {});
// The same with a new challenge from OpenSSL's RAND_bytes; an error when the
// random source fails.
base::Result<std::string> NewChallengeMessage(const NtlmNames& names = {});

// What `processNTLMRequests` does with a request's Authorization values.
enum class NtlmAction {
  PassOn,         // not NTLM, not decodable, AUTHENTICATE or another type
  SendChallenge,  // a NEGOTIATE_MESSAGE: answer 401 with a challenge
};
// Decides, and logs why a request goes on unanswered ("no authorization header or NTLM in
// authorization header", "missing NTLM/Negotiate data", "NTLM data is too
// short", "invalid NTLM request type: %d").
NtlmAction inspectAuthorization(const std::vector<std::string>& values);

}  // namespace proxytool::rdg

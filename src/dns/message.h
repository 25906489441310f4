#pragma once
// DNS wire codec: messages, typed records and their presentation text.
//
// Self-contained on purpose (no base/, no Asio, no <expected>): the fuzz
// target builds these sources alone with clang. Every input byte is
// untrusted: lengths are checked before any arithmetic, compression
// pointers must point backwards and their number is bounded.
//
// Names are kept in presentation form, fully qualified ("example.com."),
// case preserved, with RFC 1035 escapes (\. \\ \DDD) for unusual bytes.
// Types not modelled below are kept as opaque rdata (RFC 3597). Names inside
// rdata are decompressed on read only for the well-known types modelled
// here, so re-encoding a decoded message never carries a stale pointer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dns {

using Bytes = std::vector<uint8_t>;

// Record types.
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeTSIG = 250;
inline constexpr uint16_t TypeANY = 255;

inline constexpr uint16_t ClassINET = 1;

// Opcodes.
inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t OpcodeIQuery = 1;
inline constexpr uint8_t OpcodeStatus = 2;
inline constexpr uint8_t OpcodeNotify = 4;
inline constexpr uint8_t OpcodeUpdate = 5;

// Response codes (extended ones need an OPT record).
inline constexpr uint16_t RcodeSuccess = 0;
inline constexpr uint16_t RcodeFormatError = 1;
inline constexpr uint16_t RcodeServerFailure = 2;
inline constexpr uint16_t RcodeNameError = 3;
inline constexpr uint16_t RcodeNotImplemented = 4;
inline constexpr uint16_t RcodeRefused = 5;

inline constexpr size_t HeaderSize = 12;
inline constexpr size_t MaxMsgSize = 65535;
inline constexpr size_t MinMsgSize = 512;

// SVCB parameter keys.
inline constexpr uint16_t SvcMandatory = 0;
inline constexpr uint16_t SvcAlpn = 1;
inline constexpr uint16_t SvcNoDefaultAlpn = 2;
inline constexpr uint16_t SvcPort = 3;
inline constexpr uint16_t SvcIpv4Hint = 4;
inline constexpr uint16_t SvcEch = 5;
inline constexpr uint16_t SvcIpv6Hint = 6;

std::string typeText(uint16_t type);
std::string classText(uint16_t cls);
std::string rcodeText(uint16_t rcode);
std::string opcodeText(uint8_t opcode);

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool zero = false;
  bool authenticatedData = false;
  bool checkingDisabled = false;
  // Up to 12 bits: the upper 8 travel in the OPT record.
  uint16_t rcode = RcodeSuccess;
};

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;
  std::string text() const;  // ";example.com.\tIN\t A" as dig shows it
};

struct RRHeader {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = ClassINET;  // OPT: advertised UDP payload size
  uint32_t ttl = 0;          // OPT: extended rcode, version, flags
};

struct A {
  std::array<uint8_t, 4> addr{};
};
struct AAAA {
  std::array<uint8_t, 16> addr{};
};
struct CNAME {
  std::string target;
};
struct NS {
  std::string host;
};
struct PTR {
  std::string ptr;
};
struct DNAME {
  std::string target;
};
struct MX {
  uint16_t preference = 0;
  std::string host;
};
struct SRV {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
};
struct SOA {
  std::string ns;
  std::string mbox;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minttl = 0;
};
struct EdnsOption {
  uint16_t code = 0;
  Bytes data;
};
struct OPT {
  std::vector<EdnsOption> options;
};
struct SvcParam {
  uint16_t key = 0;
  Bytes value;
  // Presentation of the value alone, e.g. "1.2.3.4,5.6.7.8" for ipv4hint.
  std::string valueText() const;
};
// SVCB and HTTPS share one layout.
struct SVCB {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
};
struct Opaque {
  Bytes data;
};

using RData = std::variant<Opaque, A, AAAA, CNAME, NS, PTR, DNAME, MX, SRV, SOA, OPT, SVCB>;

struct RR {
  RRHeader hdr;
  RData data;

  template <typename T>
  const T* as() const { return std::get_if<T>(&data); }
  template <typename T>
  T* as() { return std::get_if<T>(&data); }

  // Presentation text as dig shows it: "name.\tTTL\tCLASS\tTYPE\trdata".
  std::string text() const;
  std::string rdataText() const;

  // OPT accessors (meaningful only for type OPT).
  uint16_t udpSize() const { return hdr.cls; }
  void setUdpSize(uint16_t size) { hdr.cls = size; }
};

RR makeA(std::string name, uint32_t ttl, std::array<uint8_t, 4> addr);
RR makeAAAA(std::string name, uint32_t ttl, std::array<uint8_t, 16> addr);
RR makeCNAME(std::string name, uint32_t ttl, std::string target);
RR makeSOA(std::string name, uint32_t ttl, SOA soa);
RR makeOPT(uint16_t udpSize, std::vector<EdnsOption> options = {});
RR makeHTTPS(std::string name, uint32_t ttl, SVCB svcb);

struct Message {
  Header hdr;
  bool compress = false;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // The bytes this message was decoded from. Lets an untouched answer be
  // relayed without re-encoding; whoever changes a decoded message that is
  // passed on must reset it.
  std::shared_ptr<const Bytes> wire;

  // The first OPT record of the additional section, or nullptr.
  RR* IsEdns0();
  const RR* IsEdns0() const;
  // True when the last additional record is a TSIG record.
  bool IsTsig() const;

  // Fills a query for one name (recursion desired, random id left to the
  // caller).
  Message& SetQuestion(std::string name, uint16_t qtype);
  // Turns `this` into a reply skeleton of `request`: id, response flag,
  // opcode, for QUERY the rd and cd flags, the question, the given rcode.
  Message& SetReply(const Message& request, uint16_t rcode = RcodeSuccess);

  // dig-like text of the whole message.
  std::string text() const;
};

struct CodecError {
  std::string text;
};

// Encodes `m` (names compressed when m.compress). Fails for names or labels
// too long, rdata that does not match its type, a message above 64 KiB or
// an extended rcode without OPT record.
std::optional<CodecError> Pack(const Message& m, Bytes& out);
// Decodes `wire` into `out`. On failure `out` holds what was decoded before
// the fault (the header at least when 12 bytes were there).
std::optional<CodecError> Unpack(std::span<const uint8_t> wire, Message& out);

// Decodes only the header with the four section counts.
struct WireHeader {
  Header hdr;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};
std::optional<WireHeader> UnpackHeader(std::span<const uint8_t> wire);

// What a server does with a message before decoding it.
enum class Admission { Accept, Ignore, NotImplemented, FormatError };
// Responses are dropped, opcodes other than QUERY and NOTIFY get NOTIMP,
// and anything but one question, at most one answer, one authority and two
// additional records gets FORMERR.
Admission Admit(const WireHeader& wh);
// The header-only reply a server sends for a refused message.
Bytes RejectReply(const WireHeader& wh, uint16_t rcode);

// Name helpers.
// Validates and normalises a presentation name to its fully qualified form.
std::optional<std::string> Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);
// Case-insensitive comparison of two presentation names.
bool NameEqual(std::string_view a, std::string_view b);

std::string ipv4Text(std::span<const uint8_t, 4> a);
std::string ipv6Text(std::span<const uint8_t, 16> a);

}  // namespace dns

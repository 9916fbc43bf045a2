#pragma once
// DNS messages as multicast DNS uses them: a sans-I/O encoder with name compression and a
// decoder that checks every length, count and compression pointer against the packet.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mdns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_NSEC = 47;
inline constexpr std::uint16_t TYPE_ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t CLASS_ANY = 255;

inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;

inline constexpr std::size_t MAX_LABEL = 63;       // bytes
inline constexpr std::size_t MAX_NAME_WIRE = 255;  // bytes, with length octets and the root

/// A domain name as its labels (the root label left out). Labels may hold any byte, dots too.
struct Name {
  std::vector<std::string> labels;

  /// Presentation text with a trailing dot; '.' and '\' inside a label are escaped with '\'.
  std::string to_text() const;
  /// Parses presentation text ("a.b.local." or without the final dot; "\." and "\DDD" escapes).
  static std::expected<Name, std::string> parse(std::string_view text);
  /// The ASCII-lower-cased text, for maps: DNS names compare without regard to ASCII case.
  std::string key() const;
  /// This name with `label` put in front.
  Name prepend(std::string label) const;
  /// True when the name ends with `suffix` (ASCII case ignored).
  bool ends_with(const Name& suffix) const;
};

/// ASCII case-insensitive name equality.
bool same_name(const Name& a, const Name& b);

struct PtrData {
  Name target;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
};
struct AData {
  std::array<std::uint8_t, 4> address{};
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
};
struct NsecData {
  Name next;
  std::vector<std::uint16_t> types;  // ascending
};
/// Any other type, kept as its bytes.
struct RawData {
  std::vector<std::uint8_t> bytes;
};
using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, NsecData, RawData>;

struct ResourceRecord {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = CLASS_IN;  // without the cache-flush bit
  bool cache_flush = false;          // top bit of the class: this record replaces older ones
  std::uint32_t ttl = 0;             // seconds
  RecordData data;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = CLASS_IN;  // without the unicast-response bit
  bool unicast_response = false;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
  std::uint8_t opcode() const { return (flags >> 11) & 0x0F; }
  std::uint8_t rcode() const { return flags & 0x0F; }
};

/// Wire form with names compressed. Fails on a label over 63 bytes, an empty label, a name over
/// 255 bytes, a TXT string over 255 bytes, or record data that does not match the record type.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& message);

/// Parses one packet; any fault (truncation, bad count, bad pointer, bad label, record data
/// that does not fill its length exactly) refuses the whole packet. Bytes after the last
/// record are ignored.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> packet);

/// The record's data in canonical form (uncompressed, names lower-cased): equal for two records
/// exactly when DNS considers their data equal.
std::vector<std::uint8_t> canonical_rdata(const ResourceRecord& record);

}  // namespace mdns

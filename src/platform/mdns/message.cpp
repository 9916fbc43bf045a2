#include "platform/mdns/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "util/text.hpp"

namespace mdns {
namespace {

std::string lower(std::string_view s) { return util::ascii_lower(s); }

bool same_label(std::string_view a, std::string_view b) { return util::ascii_iequals(a, b); }

std::string escape_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<void, std::string> check_name(const Name& name) {
  std::size_t wire = 1;
  for (const auto& label : name.labels) {
    if (label.empty()) return std::unexpected("empty label in name");
    if (label.size() > MAX_LABEL)
      return std::unexpected(fmt::format("label of {} bytes is over 63", label.size()));
    wire += 1 + label.size();
  }
  if (wire > MAX_NAME_WIRE) return std::unexpected("name longer than 255 bytes");
  return {};
}

// ---- encoding ---------------------------------------------------------------------------

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes the name, pointing at an earlier copy of its longest known suffix.
  std::expected<void, std::string> name(const Name& n, bool compress) {
    if (auto ok = check_name(n); !ok) return ok;
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      std::string suffix_key;
      for (std::size_t j = i; j < n.labels.size(); ++j) {
        suffix_key += lower(n.labels[j]);
        suffix_key.push_back('\0');
      }
      if (compress) {
        auto it = suffixes_.find(suffix_key);
        if (it != suffixes_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return {};
        }
        if (size() < 0x3FFF) suffixes_.emplace(std::move(suffix_key), size());
      }
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      text(n.labels[i]);
    }
    u8(0);
    return {};
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> suffixes_;
};

template <class T>
const T* data_as(const ResourceRecord& rr) {
  return std::get_if<T>(&rr.data);
}

std::expected<void, std::string> write_rdata(Writer& w, const ResourceRecord& rr, bool compress) {
  auto mismatch = [&] {
    return std::unexpected(fmt::format("record data does not match type {}", rr.type));
  };
  if (const auto* raw = data_as<RawData>(rr)) {
    w.bytes(raw->bytes);
    return {};
  }
  switch (rr.type) {
    case TYPE_PTR:
      if (const auto* d = data_as<PtrData>(rr)) return w.name(d->target, compress);
      return mismatch();
    case TYPE_SRV:
      if (const auto* d = data_as<SrvData>(rr)) {
        w.u16(d->priority);
        w.u16(d->weight);
        w.u16(d->port);
        return w.name(d->target, compress);
      }
      return mismatch();
    case TYPE_TXT:
      if (const auto* d = data_as<TxtData>(rr)) {
        for (const auto& s : d->strings) {
          if (s.size() > 255) return std::unexpected("TXT string longer than 255 bytes");
          w.u8(static_cast<std::uint8_t>(s.size()));
          w.text(s);
        }
        return {};
      }
      return mismatch();
    case TYPE_A:
      if (const auto* d = data_as<AData>(rr)) {
        w.bytes(d->address);
        return {};
      }
      return mismatch();
    case TYPE_AAAA:
      if (const auto* d = data_as<AaaaData>(rr)) {
        w.bytes(d->address);
        return {};
      }
      return mismatch();
    case TYPE_NSEC:
      if (const auto* d = data_as<NsecData>(rr)) {
        if (auto ok = w.name(d->next, compress); !ok) return ok;
        std::vector<std::uint16_t> types = d->types;
        std::sort(types.begin(), types.end());
        types.erase(std::unique(types.begin(), types.end()), types.end());
        std::size_t i = 0;
        while (i < types.size()) {
          const std::uint8_t window = static_cast<std::uint8_t>(types[i] >> 8);
          std::array<std::uint8_t, 32> bitmap{};
          std::size_t used = 0;
          for (; i < types.size() && (types[i] >> 8) == window; ++i) {
            const std::uint8_t low = static_cast<std::uint8_t>(types[i]);
            bitmap[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
            used = std::max<std::size_t>(used, low / 8 + 1);
          }
          w.u8(window);
          w.u8(static_cast<std::uint8_t>(used));
          w.bytes(std::span(bitmap.data(), used));
        }
        return {};
      }
      return mismatch();
    default:
      return mismatch();
  }
}

std::expected<void, std::string> write_record(Writer& w, const ResourceRecord& rr) {
  if (auto ok = w.name(rr.name, true); !ok) return ok;
  w.u16(rr.type);
  w.u16(static_cast<std::uint16_t>((rr.rrclass & 0x7FFF) | (rr.cache_flush ? 0x8000 : 0)));
  w.u32(rr.ttl);
  const std::size_t length_at = w.size();
  w.u16(0);
  if (auto ok = write_rdata(w, rr, true); !ok) return ok;
  const std::size_t length = w.size() - length_at - 2;
  if (length > 0xFFFF) return std::unexpected("record data longer than 65535 bytes");
  w.patch_u16(length_at, static_cast<std::uint16_t>(length));
  return {};
}

// ---- decoding ---------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return p_.size() - pos_; }

  std::expected<std::uint8_t, std::string> u8() {
    if (remaining() < 1) return truncated();
    return p_[pos_++];
  }
  std::expected<std::uint16_t, std::string> u16() {
    if (remaining() < 2) return truncated();
    const std::uint16_t v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, std::string> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n) {
    if (remaining() < n) return std::unexpected(std::string("truncated packet"));
    auto s = p_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Every compression pointer must point before the start of the labels it was reached
  // from, so each jump goes strictly backwards and a loop cannot form.
  std::expected<Name, std::string> name() {
    Name out;
    std::size_t p = pos_;
    std::size_t floor = pos_;
    bool jumped = false;
    std::size_t wire = 1;
    for (;;) {
      if (p >= p_.size()) return truncated();
      const std::uint8_t len = p_[p];
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return out;
      }
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= p_.size()) return truncated();
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[p + 1];
        if (target >= floor) return std::unexpected(std::string("compression pointer loop"));
        if (!jumped) pos_ = p + 2;
        jumped = true;
        floor = target;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0)
        return std::unexpected(fmt::format("label length byte 0x{:02x} over 63", len));
      if (p + 1 + len > p_.size()) return truncated();
      wire += 1 + len;
      if (wire > MAX_NAME_WIRE) return std::unexpected(std::string("name longer than 255 bytes"));
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + p + 1), len);
      p += 1 + len;
    }
  }

 private:
  static std::unexpected<std::string> truncated() {
    return std::unexpected(std::string("truncated packet"));
  }
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

#define MDNS_TRY(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

std::expected<RecordData, std::string> read_rdata(Reader& r, std::uint16_t type,
                                                  std::size_t length) {
  const std::size_t end = r.pos() + length;
  auto must_end = [&](RecordData d) -> std::expected<RecordData, std::string> {
    if (r.pos() != end)
      return std::unexpected(fmt::format("record data of type {} does not fill its length", type));
    return d;
  };
  switch (type) {
    case TYPE_PTR: {
      MDNS_TRY(target, r.name());
      return must_end(PtrData{std::move(target)});
    }
    case TYPE_SRV: {
      MDNS_TRY(priority, r.u16());
      MDNS_TRY(weight, r.u16());
      MDNS_TRY(port, r.u16());
      MDNS_TRY(target, r.name());
      return must_end(SrvData{priority, weight, port, std::move(target)});
    }
    case TYPE_TXT: {
      TxtData d;
      while (r.pos() < end) {
        MDNS_TRY(len, r.u8());
        if (r.pos() + len > end)
          return std::unexpected(std::string("TXT string runs past its record"));
        MDNS_TRY(bytes, r.take(len));
        d.strings.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      return must_end(std::move(d));
    }
    case TYPE_A: {
      if (length != 4) return std::unexpected(fmt::format("A record of {} bytes", length));
      MDNS_TRY(bytes, r.take(4));
      AData d;
      std::copy(bytes.begin(), bytes.end(), d.address.begin());
      return d;
    }
    case TYPE_AAAA: {
      if (length != 16) return std::unexpected(fmt::format("AAAA record of {} bytes", length));
      MDNS_TRY(bytes, r.take(16));
      AaaaData d;
      std::copy(bytes.begin(), bytes.end(), d.address.begin());
      return d;
    }
    case TYPE_NSEC: {
      NsecData d;
      MDNS_TRY(next, r.name());
      d.next = std::move(next);
      int last_window = -1;
      while (r.pos() < end) {
        MDNS_TRY(window, r.u8());
        MDNS_TRY(len, r.u8());
        if (static_cast<int>(window) <= last_window || len == 0 || len > 32 || r.pos() + len > end)
          return std::unexpected(std::string("bad NSEC type bitmap"));
        last_window = window;
        MDNS_TRY(bitmap, r.take(len));
        for (std::size_t i = 0; i < bitmap.size(); ++i)
          for (int bit = 0; bit < 8; ++bit)
            if (bitmap[i] & (0x80 >> bit))
              d.types.push_back(static_cast<std::uint16_t>((window << 8) | (i * 8 + bit)));
      }
      return must_end(std::move(d));
    }
    default: {
      MDNS_TRY(bytes, r.take(length));
      return RawData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    }
  }
}

std::expected<ResourceRecord, std::string> read_record(Reader& r) {
  ResourceRecord rr;
  MDNS_TRY(name, r.name());
  MDNS_TRY(type, r.u16());
  MDNS_TRY(rrclass, r.u16());
  MDNS_TRY(ttl, r.u32());
  MDNS_TRY(length, r.u16());
  if (length > r.remaining()) return std::unexpected(std::string("truncated packet"));
  MDNS_TRY(data, read_rdata(r, type, length));
  rr.name = std::move(name);
  rr.type = type;
  rr.rrclass = rrclass & 0x7FFF;
  rr.cache_flush = (rrclass & 0x8000) != 0;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

}  // namespace

std::string Name::to_text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& label : labels) {
    out += escape_label(label);
    out.push_back('.');
  }
  return out;
}

std::expected<Name, std::string> Name::parse(std::string_view text) {
  Name out;
  if (text == "." || text.empty()) return out;
  std::string label;
  bool have_label = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::unexpected(std::string("name ends in a backslash"));
      const char e = text[i + 1];
      if (e >= '0' && e <= '9') {
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          if (i + k >= text.size()) return std::unexpected(std::string("bad escape in name"));
          const char d = text[i + k];
          if (d < '0' || d > '9') return std::unexpected(std::string("bad escape in name"));
          v = v * 10 + (d - '0');
        }
        if (v > 255) return std::unexpected(std::string("bad escape in name"));
        label.push_back(static_cast<char>(v));
        i += 3;
      } else {
        label.push_back(e);
        i += 1;
      }
      have_label = true;
    } else if (c == '.') {
      if (!have_label) return std::unexpected(std::string("empty label in name"));
      out.labels.push_back(std::move(label));
      label.clear();
      have_label = false;
    } else {
      label.push_back(c);
      have_label = true;
    }
  }
  if (have_label) out.labels.push_back(std::move(label));
  if (auto ok = check_name(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::string Name::key() const { return lower(to_text()); }

Name Name::prepend(std::string label) const {
  Name out;
  out.labels.reserve(labels.size() + 1);
  out.labels.push_back(std::move(label));
  out.labels.insert(out.labels.end(), labels.begin(), labels.end());
  return out;
}

bool Name::ends_with(const Name& suffix) const {
  if (suffix.labels.size() > labels.size()) return false;
  const std::size_t off = labels.size() - suffix.labels.size();
  for (std::size_t i = 0; i < suffix.labels.size(); ++i)
    if (!same_label(labels[off + i], suffix.labels[i])) return false;
  return true;
}

bool same_name(const Name& a, const Name& b) {
  return a.labels.size() == b.labels.size() && a.ends_with(b);
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& message) {
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  for (std::size_t n : {message.questions.size(), message.answers.size(),
                        message.authorities.size(), message.additionals.size()}) {
    if (n > 0xFFFF) return std::unexpected(std::string("too many entries in one message"));
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : message.questions) {
    if (auto ok = w.name(q.name, true); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
    for (const auto& rr : *section)
      if (auto ok = write_record(w, rr); !ok) return std::unexpected(ok.error());
  return w.take();
}

std::expected<Message, std::string> decode(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  Message m;
  MDNS_TRY(id, r.u16());
  MDNS_TRY(flags, r.u16());
  MDNS_TRY(qd, r.u16());
  MDNS_TRY(an, r.u16());
  MDNS_TRY(ns, r.u16());
  MDNS_TRY(ar, r.u16());
  m.id = id;
  m.flags = flags;
  // A question takes at least 5 bytes and a record 11: refuse impossible counts before
  // reserving anything for them.
  const std::size_t least = std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11;
  if (least > r.remaining())
    return std::unexpected(
        fmt::format("counts need {} bytes, packet has {}", least, r.remaining()));
  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    MDNS_TRY(name, r.name());
    MDNS_TRY(type, r.u16());
    MDNS_TRY(qclass, r.u16());
    q.name = std::move(name);
    q.type = type;
    q.qclass = qclass & 0x7FFF;
    q.unicast_response = (qclass & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    section->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      MDNS_TRY(rr, read_record(r));
      section->push_back(std::move(rr));
    }
  }
  return m;
}

std::vector<std::uint8_t> canonical_rdata(const ResourceRecord& record) {
  ResourceRecord copy = record;
  auto lower_name = [](Name& n) {
    for (auto& l : n.labels) l = lower(l);
  };
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PtrData>) lower_name(d.target);
        if constexpr (std::is_same_v<T, SrvData>) lower_name(d.target);
        if constexpr (std::is_same_v<T, NsecData>) lower_name(d.next);
      },
      copy.data);
  Writer w;
  if (!write_rdata(w, copy, false)) return {};
  return w.take();
}

}  // namespace mdns

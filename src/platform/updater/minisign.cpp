#include "platform/updater/minisign.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <vector>

#include "platform/crypto/ed25519.hpp"
#include "util/base64.hpp"

namespace updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

/// The text split at "\n", with one optional final line feed and no carriage returns.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> read_public_key(std::string_view configured) {
  auto file = util::base64_decode(configured);
  if (!file) return std::unexpected(std::string("the public key is not base64 text"));
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  auto key_line = util::base64_decode(lines[1]);
  if (!key_line || key_line->size() != 42)
    return std::unexpected(std::string("the public key line does not hold 42 bytes"));
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd')
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(key_line->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> read_signature(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("the signature is not in minisign format ({})", why));
  };
  auto lines = lines_of(text);
  if (lines.size() != 4) return fail("it needs four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("no trusted comment");
  auto first = util::base64_decode(lines[1]);
  if (!first || first->size() != 74) return fail("the signature line does not hold 74 bytes");
  auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the comment signature does not hold 64 bytes");
  MinisignSignature sig;
  sig.algorithm = {char((*first)[0]), char((*first)[1])};
  std::copy_n(first->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(first->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

std::expected<void, std::string> verify_package(const MinisignPublicKey& key,
                                                const MinisignSignature& sig,
                                                std::span<const std::uint8_t, 64> digest,
                                                std::string_view expected_trusted_comment) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (sig.algorithm == std::array<char, 2>{'E', 'd'})
    return fail("the legacy algorithm that signs the whole file is not accepted");
  if (sig.algorithm != std::array<char, 2>{'E', 'D'})
    return fail("the signature algorithm is unknown");
  if (sig.key_id != key.key_id) return fail("the package was signed with another key");
  if (!crypto::ed25519_verify(key.key, digest, sig.signature))
    return fail("the signature does not match the package");
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (!crypto::ed25519_verify(key.key, signed_comment, sig.global_signature))
    return fail("the trusted comment's signature does not match");
  if (sig.trusted_comment != expected_trusted_comment)
    return fail(fmt::format("the trusted comment reads \"{}\" instead of \"{}\"",
                            sig.trusted_comment, expected_trusted_comment));
  return {};
}

}  // namespace updater

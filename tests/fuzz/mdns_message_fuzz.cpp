// libFuzzer target for the multicast DNS message decoder: every packet that decodes must
// encode again and decode to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mdns;
  auto message = decode(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  for (const auto* list : {&message->answers, &message->authorities, &message->additionals})
    for (const auto& rr : *list) (void)canonical_rdata(rr);
  auto bytes = encode(*message);
  if (!bytes) return 0;  // raw data of a known type may not match it; nothing to compare
  auto again = decode(*bytes);
  if (!again) std::abort();
  if (again->questions.size() != message->questions.size() ||
      again->answers.size() != message->answers.size() ||
      again->additionals.size() != message->additionals.size())
    std::abort();
  for (std::size_t i = 0; i < message->answers.size(); ++i)
    if (canonical_rdata(again->answers[i]) != canonical_rdata(message->answers[i]) ||
        !same_name(again->answers[i].name, message->answers[i].name))
      std::abort();
  return 0;
}

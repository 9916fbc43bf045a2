// Encode and decode costs of the two control frames that matter most for latency and size:
// one reliable key press, and a 1 KiB clipboard text.
#include <benchmark/benchmark.h>

#include <span>

#include "transport/control/codec.hpp"

namespace {

using control::ControlMessage;
using protocol::InputPayload;

ControlMessage key_press() {
  return ControlMessage{ControlMessage::ReliableInput{
      7, protocol::InputEvent{
             42, 1'700'000'000'000'000,
             InputPayload{InputPayload::Key{protocol::KeyboardKey::hid(7, 4), true}}}}};
}

ControlMessage clipboard_1k() {
  return ControlMessage{ControlMessage::ClipboardText{std::string(1024, 'x')}};
}

void round_trip(benchmark::State& state, const ControlMessage& message) {
  for (auto _ : state) {
    auto frame = control::encode_frame(message);
    auto decoded = control::decode_frame(
        (*frame)[5], std::span<const std::uint8_t>(*frame).subspan(control::FRAME_HEADER_SIZE));
    benchmark::DoNotOptimize(decoded);
  }
}

void encode_only(benchmark::State& state, const ControlMessage& message) {
  for (auto _ : state) {
    auto frame = control::encode_frame(message);
    benchmark::DoNotOptimize(frame);
  }
}

void decode_only(benchmark::State& state, const ControlMessage& message) {
  const auto frame = *control::encode_frame(message);
  const std::span<const std::uint8_t> payload =
      std::span<const std::uint8_t>(frame).subspan(control::FRAME_HEADER_SIZE);
  for (auto _ : state) {
    auto decoded = control::decode_frame(frame[5], payload);
    benchmark::DoNotOptimize(decoded);
  }
}

void BM_ReliableKeyPressRoundTrip(benchmark::State& s) { round_trip(s, key_press()); }
void BM_ReliableKeyPressEncode(benchmark::State& s) { encode_only(s, key_press()); }
void BM_ReliableKeyPressDecode(benchmark::State& s) { decode_only(s, key_press()); }
void BM_Clipboard1KiBRoundTrip(benchmark::State& s) { round_trip(s, clipboard_1k()); }
void BM_Clipboard1KiBEncode(benchmark::State& s) { encode_only(s, clipboard_1k()); }
void BM_Clipboard1KiBDecode(benchmark::State& s) { decode_only(s, clipboard_1k()); }

BENCHMARK(BM_ReliableKeyPressRoundTrip);
BENCHMARK(BM_ReliableKeyPressEncode);
BENCHMARK(BM_ReliableKeyPressDecode);
BENCHMARK(BM_Clipboard1KiBRoundTrip);
BENCHMARK(BM_Clipboard1KiBEncode);
BENCHMARK(BM_Clipboard1KiBDecode);

}  // namespace

BENCHMARK_MAIN();

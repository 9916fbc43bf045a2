#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crypto/blake3.hpp"
#include "platform/crypto/noise/noise.hpp"

namespace {

void BM_Blake3(benchmark::State& state) {
  std::vector<std::uint8_t> data(std::size_t(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i % 251);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(data));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// Both sides of one NN handshake, including the split into transport states.
void BM_NoiseHandshake(benchmark::State& state) {
  using namespace crypto::noise;
  const std::string_view prologue = "bench-prologue";
  std::span<const std::uint8_t> p(reinterpret_cast<const std::uint8_t*>(prologue.data()),
                                  prologue.size());
  for (auto _ : state) {
    auto i = HandshakeState::create(kProtocolName, Role::Initiator, p);
    auto r = HandshakeState::create(kProtocolName, Role::Responder, p);
    auto m1 = i->write_message({});
    (void)r->read_message(*m1);
    auto m2 = r->write_message({});
    (void)i->read_message(*m2);
    auto ti = i->into_transport();
    auto tr = r->into_transport();
    benchmark::DoNotOptimize(ti->handshake_hash());
    benchmark::DoNotOptimize(tr->handshake_hash());
  }
}
BENCHMARK(BM_NoiseHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

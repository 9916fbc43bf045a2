#pragma once

namespace crypto::detail {

/// For tests only: hash whole chunks with the baseline instruction set even where a wider one
/// (AVX2) is available, so that both builds of the multi-chunk path are checked.
void blake3_force_baseline_for_testing(bool on);

}  // namespace crypto::detail

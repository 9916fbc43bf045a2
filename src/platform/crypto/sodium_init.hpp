#pragma once

namespace crypto::detail {

/// Initialises libsodium exactly once, from any thread; aborts if the library cannot start
/// (no usable random source), since no key could be made safely then.
void ensure_sodium();

}  // namespace crypto::detail

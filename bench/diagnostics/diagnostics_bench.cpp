// Cost of one application-log record, alone and with threads contending for the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "diagnostics/diagnostics.hpp"

namespace {

void ensure_log_dir() {
  static const bool ready = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marlune-bench-XXXXXX").string();
    ::setenv("AMBRION_DIR", ::mkdtemp(tmpl.data()), 1);
    (void)diagnostics::init();
    return true;
  }();
  (void)ready;
}

void BM_LogInfo(benchmark::State& state) {
  ensure_log_dir();
  const std::string message =
      "event=session_state session=1a2b3c4d state=connecting->authenticated reason=auth_ok "
      "error=none url=https://example.invalid/?token=abcdef&x=1";
  for (auto _ : state) diagnostics::log_info("transport", message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfo)->Threads(1)->Threads(4)->UseRealTime();

void BM_Sanitize(benchmark::State& state) {
  const std::string message(400, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::sanitize_sensitive_data(message));
}
BENCHMARK(BM_Sanitize);

}  // namespace

BENCHMARK_MAIN();

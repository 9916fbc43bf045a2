// Bodies of the interop validation commands.

#include "commands/bodies.hpp"
#include "validation/validation.hpp"

namespace commands {
namespace {

const std::shared_ptr<validation::ValidationService> validation_of(Call& c) {
  return c.service<validation::ValidationService>();
}

}  // namespace

platform::BridgeResult body_interop_validation_status(Call& c) {
  return validation_of(c)->status().to_json();
}

platform::BridgeResult body_start_interop_validation(Call& c) {
  auto status = validation_of(c)->begin(c.args.text("sessionId").value());
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

platform::BridgeResult body_stop_interop_validation(Call& c) {
  return validation_of(c)->cancel().to_json();
}

platform::BridgeResult body_interop_validation_report(Call& c) {
  auto report = validation_of(c)->report();
  if (!report) return std::unexpected(report.error());
  return report->to_json();
}

platform::BridgeResult body_run_recovery_probe(Call& c) {
  auto result = validation_of(c)->run_recovery_probe(c.args.text("sessionId").value());
  if (!result) return std::unexpected(result.error());
  return result->to_json();
}

}  // namespace commands

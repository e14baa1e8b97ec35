#include "foundation/QlbErrors.h"

#include "foundation/QlbCodePages.h"

namespace qlb {
namespace {

std::string EngineErrorMessage(int16_t code, const std::u16string& description) {
  return "Code = " + std::to_string(code) + ", Description = " + WideToAnsi(description);
}

}  // namespace

EQlbEngine::EQlbEngine(int16_t code, std::u16string description)
    : EvrException(EngineErrorMessage(code, description)),
      ErrorCode(code),
      Description(std::move(description)) {}

void RaiseEngineError(int16_t code, std::u16string_view description) {
  throw EQlbEngine(code, std::u16string(description));
}

void Precondition(bool condition, std::string_view message) {
  // A view: the message of a check that holds is never built.
  if (!condition) throw EvrPreconditionFailed(std::string(message));
}

void DebugHook() {}

}  // namespace qlb

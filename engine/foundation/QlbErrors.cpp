/*
 * Builds and throws the engine's exceptions: the raise functions copy the caller's view into an
 * EQlbEngine, which keeps the UTF-16 detail and hands its base class an ANSI message made from it.
 */
#include "foundation/QlbErrors.h"

#include <utility>

#include "foundation/QlbCodePages.h"

namespace qlb {
namespace {

std::string EngineErrorMessage(int16_t code, const std::u16string& description) {
  return "Code = " + std::to_string(code) + ", Description = " + WideToAnsi(description);
}

}  // namespace

// The base class is initialised before the members, so the message is built from description
// before the move takes its text.
EQlbEngine::EQlbEngine(int16_t code, std::u16string description)
    : EvrException(EngineErrorMessage(code, description)),
      ErrorCode(code),
      Description(std::move(description)) {}

EQlbEngine::EQlbEngine(int16_t code, std::u16string description, const TvrSourceLocation& where)
    : EQlbEngine(code, std::move(description)) {
  // Set in the body because a delegating constructor cannot also initialise members.
  Where = where;
}

void RaiseEngineError(int16_t code, std::u16string_view description) {
  throw EQlbEngine(code, std::u16string(description));
}

void RaiseDamageError(int16_t code, std::u16string_view description, TvrSourceLocation where) {
  throw EQlbEngine(code, std::u16string(description), where);
}

std::string SourcePlace(const TvrSourceLocation& where) {
  const std::string_view file = where.file_name();
  const size_t slash = file.find_last_of("/\\");
  std::string place(slash == std::string_view::npos ? file : file.substr(slash + 1));
  place += ':';
  place += std::to_string(where.line());
  if (*where.function_name() != '\0') {
    place += " (";
    place += where.function_name();
    place += ')';
  }
  return place;
}

void Precondition(bool condition, std::string_view message) {
  // A view: the message of a check that holds is never built.
  if (!condition) throw EvrPreconditionFailed(std::string(message));
}

void DebugHook() {}

}  // namespace qlb

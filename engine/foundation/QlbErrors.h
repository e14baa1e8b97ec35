// The engine's exceptions. Every layer raises EQlbEngine for an error that has
// an engine message number; routines that return a TQlbResult catch it at
// their boundary. The other classes stand for the platform's own exceptions
// (conversion, stream read, broken precondition).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qlb {

// Signed 16-bit result of engine routines: 0 success, negated message number on failure.
using TQlbResult = int16_t;

// Where a check ran, as std::source_location gives it: the damage errors of
// the engine and of the container keep the check that found the damage. The
// compiler builtins behind that type are older than the type, and every
// compiler we build with has them.
class TvrSourceLocation {
 public:
  static constexpr TvrSourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                             const char* function = __builtin_FUNCTION()) noexcept {
    return TvrSourceLocation(file, line, function);
  }
  constexpr TvrSourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr TvrSourceLocation(const char* file, unsigned line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};

// The platform's base exception; its message is ANSI (Windows-1252) text.
class EvrException : public std::runtime_error {
 public:
  explicit EvrException(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A broken internal assumption, raised by Precondition.
class EvrPreconditionFailed : public EvrException {
 public:
  using EvrException::EvrException;
};

// The platform's text-to-value conversion error.
class EConvertError : public EvrException {
 public:
  using EvrException::EvrException;
};

// A stream delivered fewer bytes than a read required.
class EReadError : public EvrException {
 public:
  using EvrException::EvrException;
};

// The platform's input/output error (a file that cannot be sized, written or
// opened where the caller cannot go on).
class EInOutError : public EvrException {
 public:
  using EvrException::EvrException;
};

// An engine error: a positive message number, or 9999 when the error is
// already recorded in the session's error state.
class EQlbEngine : public EvrException {
 public:
  static constexpr int16_t kAlreadyRecorded = 9999;

  EQlbEngine(int16_t code, std::u16string description);
  EQlbEngine(int16_t code, std::u16string description, const TvrSourceLocation& where);

  int16_t ErrorCode;
  std::u16string Description;
  // For damage (a file, index or message that is not as it must be): the
  // check that found it, for the log; empty (line 0) for other errors.
  TvrSourceLocation Where;
};

// Raises EQlbEngine with the code and detail.
[[noreturn]] void RaiseEngineError(int16_t code, std::u16string_view description = {});

// Raises EQlbEngine for damage found by the check at `where` (by default the
// caller's line).
[[noreturn]] void RaiseDamageError(int16_t code, std::u16string_view description = {},
                                   TvrSourceLocation where = TvrSourceLocation::current());

// "file:line (function)" of a check, the file without its folders.
std::string SourcePlace(const TvrSourceLocation& where);

// Raises EvrPreconditionFailed with the message when the condition is false.
void Precondition(bool condition, std::string_view message);

// A place for a breakpoint where an error is recorded; does nothing.
void DebugHook();

}  // namespace qlb

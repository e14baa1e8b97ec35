/*
 * Wires up one session's script objects, keeps its error state, writes its log, and formats log
 * lines for the page cache. Error state and log lean on each other: SetError writes a line through
 * AppendLogLine once the log level is 2 or more, and SetLogLevel reports its own failures through
 * SetError. A level of 0 stands for a closed log throughout, so the order in which level, handle
 * and error change matters. WriteLogLine stands apart: it fills a pattern with FormatMessage and
 * writes to a handle passed in, without touching a session.
 */
#include "foundation/QlbServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdio>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformLog.h"
#include "platform/PlatformTime.h"

namespace qlb {
namespace {

constexpr int16_t kAlreadyRecorded = EQlbEngine::kAlreadyRecorded;
constexpr char kServicesCategory[] = "Services";
constexpr char kBuiltInDriver[] = "*";

bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

bool IsBuiltInDriver(std::string_view name) { return name.empty() || name == kBuiltInDriver; }

void AppendDecimal(std::string& out, int64_t value) {
  // The longest int64_t text, the minimum with its sign, takes 20 characters, so the conversion
  // cannot run out of room and its error code needs no test.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The text right-aligned in `width` characters; a longer text is kept whole.
void AppendRightAligned(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

// "yyyy-mm-dd hh:nn:ss.zzz".
void AppendFixedTimestamp(std::string& out) {
  const platform::LocalTime now = platform::NowLocal();
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", now.Year, now.Month,
                              now.Day, now.Hour, now.Minute, now.Second, now.Milli);
  // snprintf returns the length without the terminator, 23 for ordinary values, and a negative
  // number on failure; the max turns a failure into an empty timestamp instead of a huge length.
  out.append(buffer, static_cast<size_t>(std::max(n, 0)));
}

// The platform's default date-and-time text: the short date format, a blank
// and the long time format of the process's format settings.
void AppendDefaultDateTime(std::string& out) {
  const platform::LocalTime now = platform::NowLocal();
  const TQlbFormatSettings& settings = FormatSettings();
  std::string pattern = settings.ShortDateFormat;
  pattern += ' ';
  pattern += settings.LongTimeFormat;
  out += FormatDateTimeText(pattern, PackDate(now.Year, now.Month, now.Day),
                            EncodeMsOfDay(now.Hour, now.Minute, std::min(now.Second, 59), now.Milli));  // no leap second
}

// Being noreturn, it lets the checks in FormatMessage stop there without a return value of their
// own.
[[noreturn]] void RaiseFormatError(std::u16string_view pattern) {
  throw EConvertError("Format '" + WideToAnsi(pattern) + "' invalid or incompatible with argument");
}

void AppendAsciiDigits(std::u16string& out, std::string_view digits) {
  for (const char c : digits) out += static_cast<char16_t>(static_cast<unsigned char>(c));
}

// Fills `pattern` the way the platform's Format does for the kinds the log
// writers need (see WriteLogLine in the header).
std::u16string FormatMessage(std::u16string_view pattern, std::initializer_list<TQlbLogArg> arguments) {
  std::u16string out;
  out.reserve(pattern.size() + 16);
  const TQlbLogArg* next = arguments.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i++];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (i < pattern.size() && pattern[i] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    bool leftJustify = false;
    if (i < pattern.size() && pattern[i] == u'-') {
      leftJustify = true;
      ++i;
    }
    // Reads digits at the current position and tells whether there were any. The cap of 9999
    // applies after every digit, so the next step reaches at most 99999 and a long run of digits
    // cannot overflow the int.
    auto readNumber = [&](int& value) {
      bool any = false;
      value = 0;
      while (i < pattern.size() && pattern[i] >= u'0' && pattern[i] <= u'9') {
        value = std::min(value * 10 + (pattern[i] - u'0'), 9999);
        ++i;
        any = true;
      }
      return any;
    };
    int width = 0;
    readNumber(width);
    // -1 means that no precision was given, which differs from 0: "%s" keeps the whole text, while
    // "%.0s" and "%.s" both give an empty one.
    int precision = -1;
    if (i < pattern.size() && pattern[i] == u'.') {
      ++i;
      if (!readNumber(precision)) precision = 0;
    }
    // Tested before the type letter and the argument are read: a pattern that ends inside a
    // specifier, such as "50%", or has more specifiers than arguments raises here instead of
    // reading past an end.
    if (i >= pattern.size() || next == arguments.end()) RaiseFormatError(pattern);
    const char16_t type = static_cast<char16_t>(pattern[i++] | 0x20);  // letters in either case
    const TQlbLogArg& arg = *next++;
    const bool integer = arg.ArgKind() == TQlbLogArg::Kind::kInt32 || arg.ArgKind() == TQlbLogArg::Kind::kInt64;

    std::u16string field;
    char buffer[400];
    switch (type) {
      case u'd':
      case u'u':
      case u'x': {
        if (!integer) RaiseFormatError(pattern);
        // The 32-bit kind is remembered because the value was widened with its sign: -1 passed as
        // int32_t must print as FFFFFFFF under x, not as sixteen F digits.
        const bool narrow = arg.ArgKind() == TQlbLogArg::Kind::kInt32;
        const int64_t value = arg.Integer();
        const bool negative = type == u'd' && value < 0;
        // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude does
        // not fit the signed type.
        const uint64_t magnitude =
            type == u'd' ? (negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value))
                         : (narrow ? static_cast<uint32_t>(value) : static_cast<uint64_t>(value));
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, type == u'x' ? 16 : 10);
        std::string digits(buffer, result.ptr);
        if (type == u'x') {
          for (char& d : digits) {
            if (d >= 'a' && d <= 'f') d = static_cast<char>(d - 'a' + 'A');
          }
        }
        if (negative) field += u'-';
        // The zeros go in after the sign and before the digits, so -7 under "%.3d" gives "-007". A
        // precision no larger than the digit count changes nothing; digits are not cut.
        if (precision > static_cast<int>(digits.size())) {
          field.append(static_cast<size_t>(precision) - digits.size(), u'0');
        }
        AppendAsciiDigits(field, digits);
        break;
      }
      case u'f': {
        if (arg.ArgKind() != TQlbLogArg::Kind::kReal) RaiseFormatError(pattern);
        // The decimal separator comes from the process's format settings, so the same real can
        // read differently under other settings.
        const std::string digits =
            FormatFloatText(0, precision < 0 ? 2 : precision, '\0', FormatSettings().DecimalSeparator, ' ', arg.Real());
        field = AnsiToWide(digits);
        break;
      }
      case u's': {
        if (arg.ArgKind() != TQlbLogArg::Kind::kText) RaiseFormatError(pattern);
        std::u16string_view text = arg.Text();
        if (precision >= 0) text = text.substr(0, static_cast<size_t>(precision));
        field = text;
        break;
      }
      default:
        RaiseFormatError(pattern);
    }
    // The width is a minimum: a longer field is kept whole. The comparison comes first because the
    // unsigned subtraction would wrap round for such a field.
    const size_t fill = field.size() < static_cast<size_t>(width) ? static_cast<size_t>(width) - field.size() : 0;
    if (!leftJustify) out.append(fill, u' ');
    out += field;
    if (leftJustify) out.append(fill, u' ');
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction.

std::unique_ptr<TQlbCoder> MakeInstalledCoder(TQlbEngine& engine, uint16_t sessionNumber) {
  // The maker is looked up at each call, so one installed after the session was created is still
  // found.
  const TQlbCoderMaker maker = engine.Calls().MakeCoder.Get();
  return maker != nullptr ? maker(engine, sessionNumber) : nullptr;
}

std::unique_ptr<TQlbSolver> MakeInstalledSolver(TQlbServices& services) {
  const TQlbSolverMaker maker = services.Engine().Calls().MakeSolver.Get();
  return maker != nullptr ? maker(services) : nullptr;
}

// The constructor has already tried the maker once; this second attempt serves one installed
// since. Later calls return the same object.
IQlbVariables& TQlbServices::Variables() {
  if (!variables_) {
    if (const TQlbVariablesMaker maker = engine_.Calls().MakeVariables.Get()) {
      variables_ = maker(stack_.get(), sorter_.get());
    }
    // Also reached when a maker exists but returned null. It has to raise, since the return below
    // dereferences the pointer.
    if (!variables_) RaiseScriptLanguageMissing(u"Variables");
  }
  return *variables_;
}

// The order follows the pointers handed on: the sorter takes the stack, and the variables take
// both. Without a maker for the external calls a plain TExternalCalls is made, so ExternalCalls()
// has an object to dereference; the variables may stay empty until Variables() is called.
TQlbServices::TQlbServices(uint16_t sessionNumber, TQlbEngine& engine)
    : engine_(engine), sessionNumber_(sessionNumber) {
  stack_ = std::make_unique<TQlbStack>();
  sorter_ = std::make_unique<TQlbSorter>(stack_.get());
  if (const TQlbVariablesMaker maker = engine_.Calls().MakeVariables.Get()) {
    variables_ = maker(stack_.get(), sorter_.get());
  }
  if (const TExternalCallsMaker maker = engine_.Calls().MakeExternalCalls.Get()) externalCalls_ = maker();
  if (!externalCalls_) externalCalls_ = std::make_unique<TExternalCalls>();
}

// The order is spelled out because the sorter and the variables were given raw pointers to the
// stack, which therefore goes last. SetLogLevel(0) writes the closing line while the members it
// uses still exist; its result is dropped, as nobody is left to receive it.
TQlbServices::~TQlbServices() {
  osFileSystem_.reset();
  databaseFileSystem_.reset();
  sideFileSystem_.reset();
  SetLogLevel(0);
  solver_.reset();
  coder_.reset();
  externalCalls_.reset();
  variables_.reset();
  sorter_.reset();
  stack_.reset();
}

// Only one delimiter is removed, so "\" alone counts as no directory and selects the database file
// system, while "data\" selects the operating system's. The result is null when that file system
// has not been set.
TvrFileSystem* TQlbServices::GetFileSystem(std::string_view directory) const {
  if (!directory.empty() && IsPathDelimiter(directory.back())) directory.remove_suffix(1);
  return directory.empty() ? databaseFileSystem_.get() : osFileSystem_.get();
}

// ---------------------------------------------------------------------------
// Error state.

void TQlbServices::ClearError() {
  errorLevel_ = kNoError;
  errorCode_ = 0;
  errorDetail_.clear();
  errorContext_.clear();
  errorPosition_ = 0;
}

// The code is stored negated, so message 3 becomes -3, and GetErrorText turns it back. The level
// falls to kErrorRecorded even if a context was kept before, which lets the next SetErrorContext
// attach a new one.
void TQlbServices::SetError(int16_t code, std::string_view detail) {
  if (code == kAlreadyRecorded) return;
  assert(code > 0);
  DebugHook();
  errorCode_ = static_cast<int16_t>(-code);
  errorDetail_ = detail;
  errorLevel_ = kErrorRecorded;
  // The state is already set at this point, so "Record not found" stays readable through the
  // getters although it is not logged.
  if (code == kMsgRecordNotFound || logLevel_ < 2) return;
  std::string category = "Error ";
  AppendDecimal(category, code);
  try {
    AppendLogLine(2, category, GetErrorText());
  } catch (const EvrException&) {
    // The error stays recorded; a log that cannot be written must not turn
    // the report of one failure into another.
  }
}

void TQlbServices::SetError(int16_t code, std::string_view detail, const TvrSourceLocation& foundAt) {
  SetError(code, detail);
  // Repeats the conditions of the first overload, so the place is logged only where the error's
  // own line was due. A line number of 0 means that no place was given.
  if (foundAt.line() == 0 || code == kAlreadyRecorded || code == kMsgRecordNotFound || logLevel_ < 2) return;
  try {
    AppendLogLine(2, "Damage", "found at " + SourcePlace(foundAt));
  } catch (const EvrException&) {
    // As for the error's own line.
  }
}

// Without `force`, the first call on a clear state records the error and its context, raising the
// level from 0 to 2; calls from outer layers then return early and leave both alone. With the
// already-recorded code, SetError is skipped and the context joins the error recorded earlier.
void TQlbServices::SetErrorContext(int16_t code, std::string_view detail, bool force, std::string_view context,
                                   uint16_t position) {
  if ((force || errorLevel_ == kNoError) && code != kAlreadyRecorded) SetError(code, detail);
  if (!force && errorLevel_ == kErrorWithContext) return;
  errorContext_.assign(context);
  std::replace(errorContext_.begin(), errorContext_.end(), '\t', ' ');
  errorPosition_ = position;
  errorLevel_ = kErrorWithContext;
  // Only the interpreter's copy of the detail is shortened; the session's own error detail keeps
  // its full length.
  if (solver_) solver_->RecordError(code, detail.substr(0, kMaxSolverDetail));
}

std::string TQlbServices::GetErrorText() const {
  // Recorded codes are negative, so zero or above means that there is nothing to report.
  if (errorCode_ >= 0) return {};
  return FormatEngineMessage(-errorCode_, errorDetail_);
}

// ---------------------------------------------------------------------------
// Collation. No driver library is ever loaded: a library found beside a
// database would run its code in every process that opens the database.

TQlbResult TQlbServices::LoadLanguageDriver(std::string_view name) {
  // The stored name can only be "*" or empty, since every other name fails below. "*" succeeds
  // here without being stored; SetLanguageDriver stores it.
  if (name == languageDriverName_) return 0;
  if (name.empty()) {
    languageDriverName_.clear();
    return 0;
  }
  // The current driver is always the built-in collation ("*" or ""), so "*"
  // is the same driver and never "another driver in use".
  if (IsBuiltInDriver(name)) return 0;
  return static_cast<TQlbResult>(-kMsgLanguageDriverNotFound);
}

TQlbResult TQlbServices::SetLanguageDriver(std::string_view name) {
  const TQlbResult result = LoadLanguageDriver(name);
  if (result == 0) languageDriverName_ = name;
  return result;
}

TQlbResult TQlbServices::CheckLanguageDriver(std::string_view name) { return LoadLanguageDriver(name); }

// Passes lengths along with the pointers, because a string_view need not end in a null character.
// It uses the same routine as CompareAnsiBuffers, so both order texts alike.
int TQlbServices::CompareShortStrings(std::string_view first, std::string_view second, uint8_t flags) const {
  return CompareTextFolded(first.data(), second.data(), first.size(), second.size(), flags);
}

int TQlbServices::CompareAnsiBuffers(const char* first, const char* second, size_t firstLength, size_t secondLength,
                                     uint8_t flags) const {
  return CompareTextFolded(first, second, firstLength, secondLength, flags);
}

int TQlbServices::CompareWideBuffers(const char16_t* first, const char16_t* second, size_t firstLength,
                                     size_t secondLength, uint8_t flags) const {
  return CompareWideTextFolded(first, second, firstLength, secondLength, flags);
}

int TQlbServices::CompareWide(std::u16string_view first, std::u16string_view second, uint8_t flags) const {
  return CompareWideTextFolded(first.data(), second.data(), first.size(), second.size(), flags);
}

// ---------------------------------------------------------------------------
// Log.

void TQlbServices::SetLogDirectory(std::string_view directory) {
  if (directory.empty()) {
    privateDirectory_ = platform::UserPrivateDirectory();
    return;
  }
  privateDirectory_.assign(directory);
  if (!IsPathDelimiter(privateDirectory_.back())) privateDirectory_ += '\\';
}

// The directory is joined without adding a delimiter, so it must already end in one. Session 7,
// generation 1 gives "QlbLog7_01.txt".
std::string TQlbServices::LogFileName(int32_t generation) const {
  std::string name = privateDirectory_;
  name += "QlbLog";
  AppendDecimal(name, sessionId_);
  name += '_';
  if (generation >= 0 && generation < 10) name += '0';  // at least two digits
  AppendDecimal(name, generation);
  name += ".txt";
  return name;
}

// Handles three cases: opening from level 0, closing from a positive level, and otherwise just
// storing the new level. Moving between two positive levels keeps the same file, without rotation.
TQlbResult TQlbServices::SetLogLevel(int16_t level) {
  if (logLevel_ == 0 && level > 0) {
    // Never the process's current directory: without a directory of its own
    // the log goes to the user's private folder.
    if (privateDirectory_.empty()) SetLogDirectory({});
    logFileName_ = LogFileName(1);
    if (privateDirectory_.empty()) {
      SetError(kMsgFileWriteError, logFileName_);
      return static_cast<TQlbResult>(-kMsgFileWriteError);
    }
    // Runs from the oldest generation down so that each rename finds its target name free: 5 is
    // deleted, 4 becomes 5, and so on until 1 becomes 2. Counting upwards would move a file onto
    // one not yet moved.
    for (int32_t g = kLogGenerations; g >= 1; --g) {
      const std::string name = LogFileName(g);
      if (!platform::FileExists(name)) continue;
      if (g == kLogGenerations) {
        platform::DeleteFile(name);
      } else {
        platform::RenameFile(name, LogFileName(g + 1));
      }
    }
    logFile_ = platform::CreateLogFile(logFileName_);
    if (logFile_ == platform::kInvalidHandle) {
      SetError(kMsgFileWriteError, logFileName_);
      return static_cast<TQlbResult>(-kMsgFileWriteError);
    }
    // Must be set before the opening line is written, because AppendLogLine drops everything while
    // the level is 0.
    logLevel_ = std::min(level, kMaxLogLevel);
    try {
      AppendLogLine(1, kServicesCategory, "Quillbase log file opened");
    } catch (const EvrException&) {
      // Closing first sets the level to 0, so SetError records the failure without trying to write
      // it to the log that has just failed.
      CloseLog();
      SetError(kMsgFileWriteError, logFileName_);
      return static_cast<TQlbResult>(-kMsgFileWriteError);
    }
    return 0;
  }
  if (logLevel_ > 0 && level <= 0) {
    // The failure is only remembered here, so that the file is closed in either case before the
    // error is recorded.
    bool written = true;
    try {
      AppendLogLine(1, kServicesCategory, "Quillbase log file closed");
    } catch (const EvrException&) {
      written = false;
    }
    CloseLog();
    if (!written) {
      SetError(kMsgFileWriteError, logFileName_);
      return static_cast<TQlbResult>(-kMsgFileWriteError);
    }
    return 0;
  }
  // Reached with the log open and a positive level, or closed and a level of 0 or less. The clamp
  // turns 9 into 4 and -1 into 0, so a closed log keeps level 0.
  logLevel_ = std::clamp(level, int16_t{0}, kMaxLogLevel);
  return 0;
}

// Resetting the handle makes a repeated call harmless to it, and level 0 is what stops the writers
// from using it.
void TQlbServices::CloseLog() {
  if (logFile_ != platform::kInvalidHandle) platform::FileClose(logFile_);
  logFile_ = platform::kInvalidHandle;
  logLevel_ = 0;
}

void TQlbServices::Log(int16_t level, std::u16string_view category, std::u16string_view message) {
  // AppendLogLine makes the same test; making it here as well saves converting both texts for a
  // line that would be dropped.
  if (logLevel_ <= 0 || level > logLevel_) return;
  AppendLogLine(level, WideToAnsi(category), WideToAnsi(message));
}

void TQlbServices::AppendLogLine(int16_t level, std::string_view category, std::string_view message) {
  if (logLevel_ <= 0 || level > logLevel_) return;
  std::string line;
  line.reserve(40 + category.size() + message.size());
  std::string field;
  AppendDefaultDateTime(field);
  AppendRightAligned(line, field, 12);
  field.clear();
  AppendDecimal(field, level);
  AppendRightAligned(line, field, 2);
  AppendRightAligned(line, category, 20);
  line += message;
  line += "\r\n";
  if (!platform::FileWriteAtPosition(logFile_, line.data(), static_cast<int64_t>(line.size()))) {
    // Read at once, before building the message can make other system calls that might replace the
    // error code.
    const int32_t code = platform::LastError();
    throw EInOutError("I/O error " + std::to_string(code));
  }
}

// ---------------------------------------------------------------------------
// Upper-bound key texts.

std::string TQlbServices::HighAnsiString(int32_t count) {
  // A negative count gives an empty text; cast directly to size_t it would become an enormous
  // length.
  return std::string(static_cast<size_t>(std::max(count, 0)), static_cast<char>(0xFE));
}

std::u16string TQlbServices::HighString(int32_t count, bool wide) {
  return std::u16string(static_cast<size_t>(std::max(count, 0)), wide ? char16_t{0xFFFF} : char16_t{0x00FE});
}

// ---------------------------------------------------------------------------
// Log-line writer of the page cache.

bool WriteLogLine(const TQlbLogTarget& target, int16_t level, std::u16string_view category,
                  std::u16string_view pattern, std::initializer_list<TQlbLogArg> arguments) {
  // A line that is not due counts as success. The pattern is not looked at in that case, so a
  // mismatch with its arguments shows only once the level lets the line through.
  if (level > target.Threshold || target.Style > 1) return true;
  const std::string message = WideToAnsi(FormatMessage(pattern, arguments));
  std::string line;
  line.reserve(48 + category.size() + message.size());
  if (target.Style == 0) {
    // All three names are three characters wide, which keeps the timestamps of this style in one
    // column. The category is not written in this style.
    line += level == 1 ? "ERR" : level == 2 ? "War" : "   ";
    line += ' ';
    AppendFixedTimestamp(line);
    line += ' ';
  } else {
    AppendDefaultDateTime(line);
    line += ';';
    AppendDecimal(line, level);
    line += ';';
    line += WideToAnsi(category);
    line += ';';
  }
  line += message;
  line += "\r\n";
  // A failed write is returned to the caller, whereas the session's AppendLogLine raises.
  return platform::FileWriteAtPosition(target.Handle, line.data(), static_cast<int64_t>(line.size()));
}

}  // namespace qlb

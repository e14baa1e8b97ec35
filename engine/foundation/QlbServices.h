// The per-session services: one object per open session, holding what every
// engine layer of that session needs: its number and id, the script
// language's objects (stack, sorter, variables, compiler, interpreter,
// external calls), the three file systems, the database's location and kind,
// the transaction state, the collation, the error state every layer fills on a
// failure, and the session's log file. The local session creates it on
// connect; tables, the database context and the script language reach it
// through the session. Also here: the small log-line writer of the page cache.
// It calls the message table, the code pages, the folding collation and date
// texts of the conversions, the file systems and the platform's log files and
// clock.
//
// Log file: "QlbLog<session id>_<generation, 2 digits>.txt" in the private
// directory, generations 1 (newest) to 5. Each line, Windows-1252, ends in
// CR LF:
//   date and time text   right-aligned in 12 characters (a longer text whole)
//   level                decimal, right-aligned in 2
//   category             right-aligned in 20
//   message
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbSort.h"
#include "foundation/QlbStack.h"
#include "foundation/vrFileSystem.h"
#include "platform/PlatformFile.h"

namespace qlb {

// The compiler of a session made by the session's engine; none when the
// script language installed no maker there.
std::unique_ptr<TQlbCoder> MakeInstalledCoder(TQlbEngine& engine, uint16_t sessionNumber);

class TQlbServices;
// The interpreter of a session made by its engine; none when the script
// language installed no maker there.
std::unique_ptr<TQlbSolver> MakeInstalledSolver(TQlbServices& services);

class TQlbServices {
 public:
  static constexpr int16_t kMaxLogLevel = 4;
  static constexpr int32_t kLogGenerations = 5;
  static constexpr size_t kMaxSessionName = 40;
  static constexpr size_t kMaxSolverDetail = 255;
  static constexpr int32_t kDefaultBlobSize = 512;
  static constexpr int32_t kDefaultIndexPageSize = 4096;

  // Error levels of the error state.
  enum : uint8_t { kNoError = 0, kErrorRecorded = 1, kErrorWithContext = 2 };
  // Collation flags: letter case matters; a trailing "*" of the second text
  // matches any rest of the first.
  enum : uint8_t { kCompareCase = 0x01, kCompareTrailingWildcard = 0x02 };

  // The engine's script language, when installed, makes the variables and
  // the external calls.
  TQlbServices(uint16_t sessionNumber, TQlbEngine& engine);
  // Frees the file systems, closes the log, then frees the interpreter, the
  // compiler, the external calls, the variables, the sorter and the stack.
  ~TQlbServices();
  TQlbServices(const TQlbServices&) = delete;
  TQlbServices& operator=(const TQlbServices&) = delete;

  // The engine whose calls this session's layers use.
  TQlbEngine& Engine() const { return engine_; }

  // ---- Session identity and options.
  uint16_t SessionNumber() const { return sessionNumber_; }
  int32_t SessionId() const { return sessionId_; }
  void SetSessionId(int32_t id) { sessionId_ = id; }
  const std::string& SessionName() const { return sessionName_; }
  // Keeps at most 40 characters.
  void SetSessionName(std::string_view name) { sessionName_ = name.substr(0, kMaxSessionName); }
  const std::string& ModeText() const { return modeText_; }
  void SetModeText(std::string_view text) { modeText_ = text; }
  const std::string& SecondText() const { return secondText_; }
  void SetSecondText(std::string_view text) { secondText_ = text; }

  bool CaseSensitiveNames() const { return caseSensitiveNames_ != 0; }
  void SetCaseSensitiveNames(bool on) { caseSensitiveNames_ = on ? 1 : 0; }
  bool CaretSwap() const { return caretSwap_ != 0; }
  void SetCaretSwap(bool on) { caretSwap_ = on ? 1 : 0; }
  char SeparatorChar() const { return separatorChar_; }
  bool ReadSwitch() const { return readSwitch_ != 0; }
  void SetReadSwitch(bool on) { readSwitch_ = on ? 1 : 0; }
  bool PrefixMatch() const { return prefixMatch_ != 0; }
  void SetPrefixMatch(bool on) { prefixMatch_ = on ? 1 : 0; }
  uint8_t CompareFlags() const { return compareFlags_; }
  void SetCompareFlags(uint8_t flags) { compareFlags_ = flags; }
  // Code kept in table files (index expressions, calculated columns, checks)
  // may call external procedures and act outside its value only when this is
  // on; off by default, since a table file may come from anyone.
  bool TrustStoredCode() const { return trustStoredCode_ != 0; }
  void SetTrustStoredCode(bool on) { trustStoredCode_ = on ? 1 : 0; }
  // What one evaluation of untrusted stored code may spend: interpreter
  // steps, and bytes of the texts its functions build. A table file from
  // elsewhere can otherwise keep the host busy or take its memory; a real
  // calculation stays far below either.
  static constexpr int64_t kDefaultStoredCodeSteps = 1'000'000;
  static constexpr int64_t kDefaultStoredCodeBytes = int64_t{64} << 20;
  int64_t StoredCodeSteps() const { return storedCodeSteps_; }
  void SetStoredCodeSteps(int64_t steps) { storedCodeSteps_ = steps; }
  int64_t StoredCodeBytes() const { return storedCodeBytes_; }
  void SetStoredCodeBytes(int64_t bytes) { storedCodeBytes_ = bytes; }
  // Wall time one such evaluation may take: a backstop for work neither
  // budget counts. Below 1: no limit.
  static constexpr int64_t kDefaultStoredCodeMilliseconds = 5'000;
  int64_t StoredCodeMilliseconds() const { return storedCodeMilliseconds_; }
  void SetStoredCodeMilliseconds(int64_t milliseconds) { storedCodeMilliseconds_ = milliseconds; }
  int32_t BlobSize() const { return blobSize_; }
  void SetBlobSize(int32_t size) { blobSize_ = size; }
  int32_t IndexPageSize() const { return indexPageSize_; }
  void SetIndexPageSize(int32_t size) { indexPageSize_ = size; }

  uint8_t TransactionState() const { return transactionState_; }
  void SetTransactionState(uint8_t state) { transactionState_ = state; }

  // ---- The script language's objects.
  TQlbStack& Stack() { return *stack_; }
  TQlbSorter& Sorter() { return *sorter_; }
  // Made by the engine's maker (with the services, or on first use when
  // the maker came later); raises engine error 135 when there is none.
  IQlbVariables& Variables();
  TExternalCalls& ExternalCalls() { return *externalCalls_; }
  // Empty until a database opens. Setting frees the one replaced.
  TQlbCoder* Coder() const { return coder_.get(); }
  void SetCoder(std::unique_ptr<TQlbCoder> coder) { coder_ = std::move(coder); }
  TQlbSolver* Solver() const { return solver_.get(); }
  void SetSolver(std::unique_ptr<TQlbSolver> solver) { solver_ = std::move(solver); }

  // ---- Database and file systems. Setting a file system frees the one it
  // replaces; the getters hand out the owned object (or nullptr).
  bool SingleFile() const { return singleFile_ != 0; }
  void SetSingleFile(bool on) { singleFile_ = on ? 1 : 0; }
  const std::string& DatabaseLocation() const { return databaseLocation_; }
  void SetDatabaseLocation(std::string_view location) { databaseLocation_ = location; }
  TvrFileSystem* DatabaseFileSystem() const { return databaseFileSystem_.get(); }
  void SetDatabaseFileSystem(std::unique_ptr<TvrFileSystem> fileSystem) { databaseFileSystem_ = std::move(fileSystem); }
  TvrFileSystem* SideFileSystem() const { return sideFileSystem_.get(); }
  void SetSideFileSystem(std::unique_ptr<TvrFileSystem> fileSystem) { sideFileSystem_ = std::move(fileSystem); }
  TvrFileSystem* OSFileSystem() const { return osFileSystem_.get(); }
  void SetOSFileSystem(std::unique_ptr<TvrFileSystem> fileSystem) { osFileSystem_ = std::move(fileSystem); }
  // The operating-system file system for a file that names its own directory
  // (the directory, without one trailing delimiter, is not empty); the
  // database file system otherwise.
  TvrFileSystem* GetFileSystem(std::string_view directory) const;

  // ---- Error state. Recording never raises.
  void ClearError();
  // Records the positive message number `code` (negated) with its detail and
  // writes it to the log at level 2, except for 19 ("Record not found"), which
  // is an ordinary outcome. 9999 (already recorded) records nothing.
  void SetError(int16_t code, std::string_view detail);
  // As SetError; for damage (`foundAt` set) a second log line names the
  // check that found it. The error's text stays as it is.
  void SetError(int16_t code, std::string_view detail, const TvrSourceLocation& foundAt);
  // Records the error as SetError does and gives the routine's result for
  // it: the negated message number.
  TQlbResult Fail(int16_t code, std::string_view detail) {
    SetError(code, detail);
    return static_cast<TQlbResult>(-code);
  }
  // Records the error when `force` is set or nothing is recorded yet, then,
  // unless a context is recorded already and `force` is clear (the innermost
  // context wins), keeps the context (tabs turned into blanks) and the
  // position and tells the interpreter, when there is one.
  void SetErrorContext(int16_t code, std::string_view detail, bool force, std::string_view context,
                       uint16_t position);
  // The engine message of the recorded error with its detail; empty when none.
  std::string GetErrorText() const;
  uint8_t ErrorLevel() const { return errorLevel_; }
  int16_t ErrorCode() const { return errorCode_; }
  const std::string& ErrorDetail() const { return errorDetail_; }
  const std::string& ErrorContext() const { return errorContext_; }
  uint16_t ErrorPosition() const { return errorPosition_; }

  // ---- Collation. The engine's collation is built in: "*" and the empty
  // name both name it; no driver library is ever loaded, so any other name
  // fails with -138.
  // 0 for the current name and for the built-in collation (an empty name
  // becomes the current name); -138 for any other name.
  TQlbResult LoadLanguageDriver(std::string_view name);
  // LoadLanguageDriver, keeping the name on success.
  TQlbResult SetLanguageDriver(std::string_view name);
  // Whether a table with this driver name can be used in this session.
  TQlbResult CheckLanguageDriver(std::string_view name);
  void UnloadLanguageDriver() { languageDriverName_ = "*"; }
  const std::string& LanguageDriverName() const { return languageDriverName_; }

  // Negative, zero or positive as the first text sorts before, with or after
  // the second, under the collation flags.
  int CompareShortStrings(std::string_view first, std::string_view second, uint8_t flags) const;
  int CompareAnsiBuffers(const char* first, const char* second, size_t firstLength, size_t secondLength,
                         uint8_t flags) const;
  int CompareWideBuffers(const char16_t* first, const char16_t* second, size_t firstLength,
                         size_t secondLength, uint8_t flags) const;
  int CompareWide(std::u16string_view first, std::u16string_view second, uint8_t flags) const;

  // ---- Log.
  // The session's directory for its own files (log, temporary tables), with a
  // trailing delimiter once set; an empty `directory` selects the user's
  // private folder (left empty when that cannot be made).
  void SetLogDirectory(std::string_view directory);
  const std::string& PrivateDirectory() const { return privateDirectory_; }
  // Opens (rotating generations 1..4 up and dropping 5), closes or re-levels
  // the log; levels are kept within 0..4. -3 (error 3 recorded with the file
  // name) when the file cannot be created or written; the log is then closed.
  TQlbResult SetLogLevel(int16_t level);
  int16_t LogLevel() const { return logLevel_; }
  // The file name of generation `generation` of this session's log.
  std::string LogFileName(int32_t generation) const;
  // Appends one line when the log is open and `level` is not above its level.
  // Raises EInOutError when the line cannot be written.
  void Log(int16_t level, std::u16string_view category, std::u16string_view message);

  // ---- Upper-bound key texts, sorting after every real key.
  static std::string HighAnsiString(int32_t count);
  static std::u16string HighString(int32_t count, bool wide);

 private:
  void AppendLogLine(int16_t level, std::string_view category, std::string_view message);
  void CloseLog();

  TQlbEngine& engine_;
  uint16_t sessionNumber_;
  uint8_t caseSensitiveNames_ = 0;
  uint8_t caretSwap_ = 0;
  char separatorChar_ = ',';
  std::string privateDirectory_;
  int32_t sessionId_ = 0;
  std::string sessionName_;
  std::string modeText_;
  std::string secondText_;
  uint8_t transactionState_ = 0;
  std::unique_ptr<TQlbStack> stack_;
  std::unique_ptr<TQlbSorter> sorter_;
  std::unique_ptr<IQlbVariables> variables_;
  std::unique_ptr<TQlbCoder> coder_;
  std::unique_ptr<TQlbSolver> solver_;
  std::unique_ptr<TExternalCalls> externalCalls_;
  uint8_t singleFile_ = 0;
  std::unique_ptr<TvrFileSystem> databaseFileSystem_;
  std::unique_ptr<TvrFileSystem> sideFileSystem_;
  std::unique_ptr<TvrFileSystem> osFileSystem_;
  std::string databaseLocation_;
  std::string languageDriverName_ = "*";
  uint8_t compareFlags_ = 0;
  uint8_t errorLevel_ = kNoError;
  int16_t errorCode_ = 0;
  std::string errorDetail_;
  std::string errorContext_;
  uint16_t errorPosition_ = 0;
  uint8_t readSwitch_ = 1;
  uint8_t prefixMatch_ = 0;
  uint8_t trustStoredCode_ = 0;
  int64_t storedCodeSteps_ = kDefaultStoredCodeSteps;
  int64_t storedCodeBytes_ = kDefaultStoredCodeBytes;
  int64_t storedCodeMilliseconds_ = kDefaultStoredCodeMilliseconds;
  platform::FileHandle logFile_ = platform::kInvalidHandle;
  std::string logFileName_;
  int16_t logLevel_ = 0;
  int32_t blobSize_ = kDefaultBlobSize;
  int32_t indexPageSize_ = kDefaultIndexPageSize;
};

// ---------------------------------------------------------------------------
// Log-line writer of the page cache.

// Where the lines go: an operating-system file handle (not owned), a style
// (0 or 1; any other writes nothing) and the highest level written.
struct TQlbLogTarget {
  platform::FileHandle Handle = platform::kInvalidHandle;
  uint8_t Style = 0;
  int16_t Threshold = 0;
};

// One argument of a message pattern: an integer, a real or a text.
class TQlbLogArg {
 public:
  enum class Kind : uint8_t { kInt32, kInt64, kReal, kText };

  TQlbLogArg(int32_t value) : kind_(Kind::kInt32), integer_(value) {}
  TQlbLogArg(int64_t value) : kind_(Kind::kInt64), integer_(value) {}
  TQlbLogArg(double value) : kind_(Kind::kReal), real_(value) {}
  TQlbLogArg(std::u16string_view text) : kind_(Kind::kText), text_(text) {}
  TQlbLogArg(const char16_t* text) : kind_(Kind::kText), text_(text) {}

  Kind ArgKind() const { return kind_; }
  int64_t Integer() const { return integer_; }
  double Real() const { return real_; }
  std::u16string_view Text() const { return text_; }

 private:
  Kind kind_;
  int64_t integer_ = 0;
  double real_ = 0;
  std::u16string_view text_;
};

// Writes one line when `level` is not above the target's threshold:
//   style 0: level name ("ERR" for 1, "War" for 2, three blanks otherwise), a
//            blank, "yyyy-mm-dd hh:nn:ss.zzz", a blank, the message, CR LF;
//   style 1: date and time text, ";", level, ";", category, ";", message, CR LF;
// converted to ANSI and written at the handle's current position. The message
// is the pattern filled with the arguments: "%%" and
// "%[-][width][.precision]type" with type d (integer; precision = least
// digits), u (integer as unsigned), x (upper-case hexadecimal), f (real,
// precision decimals, 2 by default), s (text; precision = most characters); a
// pattern that does not fit its arguments raises EConvertError. False only
// when a line that was due could not be written whole.
bool WriteLogLine(const TQlbLogTarget& target, int16_t level, std::u16string_view category,
                  std::u16string_view pattern, std::initializer_list<TQlbLogArg> arguments = {});

}  // namespace qlb

// The text files of the engine language: a table of 100 handles for files a
// script opens, handle 254 for the standard streams and handle 255 for the
// process-wide memory text. The interpreter's text-file functions (Reset,
// Rewrite, TAppend, Read, ReadLn, Write, Writeln, EoT, Close) and NHandles
// call it; it calls the platform's files and standard streams and the
// memory text of QlbStream.
//
// Files hold Windows-1252 text; lines are written with CR LF and read up to
// LF or CR LF. Each routine reports an engine message number (0 when nothing
// went wrong) in its error parameter. The slots are process-wide and
// guarded: scripts of several sessions and engines may run on several
// threads at once. Each slot remembers who opened it, and serves that owner
// alone: any other gets error 37, as for a handle that is not open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlb {

// The text-file function numbers; also the open modes 1, 2 and 9.
enum : uint8_t {
  kTextReset = 1,
  kTextRewrite = 2,
  kTextWrite = 3,
  kTextWriteLn = 4,
  kTextRead = 5,
  kTextReadLn = 6,
  kTextEndOf = 7,
  kTextClose = 8,
  kTextAppend = 9,
};

inline constexpr int64_t kTextSlotCount = 100;
inline constexpr int64_t kStdTextHandle = 254;
inline constexpr int64_t kMemTextHandle = 255;

// Who opened a file: the engine and the session whose script did. The empty
// owner is that of callers outside any session.
struct TQlbTextOwner {
  const void* Engine = nullptr;
  int32_t Session = 0;
  bool operator==(const TQlbTextOwner&) const = default;
};

// Whether the name, cut to 255 characters and trimmed, names the memory text.
bool IsMemTextName(std::u16string_view name);
// The handle (1..100, or 255 for "RAMTEXT"); 0 when the file cannot be opened
// or every slot is taken, which is no error. Error 26 for a name without a
// file name part.
uint16_t OpenScriptTextFile(std::u16string_view name, uint8_t mode, int16_t& error, const TQlbTextOwner& owner = {});
// kind is kTextRead (up to count characters; below 1: the rest of a file, or
// nothing from standard input) or kTextReadLn (one line without its end).
void ReadScriptTextFile(uint8_t kind, std::u16string& text, int32_t count, int16_t& error, int64_t handle,
                        const TQlbTextOwner& owner = {});
void WriteScriptTextFile(std::u16string_view text, int16_t& error, int64_t handle, const TQlbTextOwner& owner = {});
// The text and CR LF.
void WriteLnScriptTextFile(std::u16string_view text, int16_t& error, int64_t handle,
                           const TQlbTextOwner& owner = {});
bool EndOfScriptTextFile(int16_t& error, int64_t handle, const TQlbTextOwner& owner = {});
void CloseScriptTextFile(int16_t& error, int64_t handle, const TQlbTextOwner& owner = {});
// How many of the 100 slots are empty.
int32_t FreeScriptTextHandles();
// "RAMTEXT" for 255, empty for 254, the name given at opening for a slot
// the owner opened, else "file #n".
std::u16string ScriptTextFileName(int64_t handle, const TQlbTextOwner& owner = {});

// Empties every slot; files still open are flushed and closed.
void ClearScriptTextHandles();
// Start: all slots empty. Stop: every open file is flushed and closed.
// Counted: only the first start and the last stop do the work.
void StartTextModule();
void StopTextModule();

}  // namespace qlb

// The process's standard input and output as the engine language reaches
// them (text handle 254, the default CGI hooks), and its environment
// variables. Bytes pass unchanged: the engine's 8-bit text is ANSI
// (Windows-1252) on the streams as in its text files. Environment names and
// values cross as UTF-8 and come back as ANSI.
#pragma once

#include <string>
#include <string_view>

namespace qlb::platform {

// One byte of standard input; false at its end or on a read error.
bool StdInReadChar(char& c);
// True when no byte is left on standard input (it may wait for one).
bool StdInAtEnd();
// Writes the bytes to standard output (buffered); false on a write error.
bool StdOutWrite(std::string_view bytes);
// False when the buffered bytes could not be written.
bool StdOutFlush();
// Whether an error happened on the stream since the last call; clears it.
bool StdInTakeError();
bool StdOutTakeError();

// False when the variable is not set.
bool ReadEnvironmentVariable(std::string_view name, std::string& value);

}  // namespace qlb::platform

/*
 * Wraps C stdio's shared stdin and stdout, whose buffers and error flags carry over between calls,
 * and reads environment variables.
 */
#include "platform/PlatformStdStreams.h"

#include <cstdio>
#include <cstdlib>

#include "platform/PlatformCodePage.h"

namespace qlb::platform {

bool StdInReadChar(char& c) {
  // Kept as an int so that the byte 0xFF is not taken for EOF.
  const int got = std::fgetc(stdin);
  if (got == EOF) return false;
  c = static_cast<char>(got);
  return true;
}

bool StdInAtEnd() {
  const int got = std::fgetc(stdin);
  if (got == EOF) return true;
  // The byte goes back, so the next StdInReadChar still gets it.
  std::ungetc(got, stdin);
  return false;
}

bool StdOutWrite(std::string_view bytes) {
  // With nothing to write, an error still pending on the stream is reported.
  if (bytes.empty()) return std::ferror(stdout) == 0;
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

bool StdOutFlush() { return std::fflush(stdout) == 0; }

namespace {

bool TakeError(std::FILE* stream) {
  const bool failed = std::ferror(stream) != 0;
  // clearerr resets the end-of-file mark along with the error.
  if (failed) std::clearerr(stream);
  return failed;
}

}  // namespace

bool StdInTakeError() { return TakeError(stdin); }
bool StdOutTakeError() { return TakeError(stdout); }

bool ReadEnvironmentVariable(std::string_view name, std::string& value) {
  const char* found = std::getenv(AnsiToUtf8(name).c_str());
  if (found == nullptr) return false;
  value = Utf8ToAnsi(found);
  return true;
}

}  // namespace qlb::platform

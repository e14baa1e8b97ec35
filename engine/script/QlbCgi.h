// CGI support of the engine language: a store of request parameters looked up
// by name, and three replaceable hooks through which scripts write output,
// read input and read environment variables. The string functions of the
// interpreter (CgiGetParam, CgiWrite, CgiWriteLn, CgiWriteHtm, GetEnv) call
// it; the defaults use the standard streams and the environment of the
// platform layer. Nothing here parses a request: a host that serves one fills
// the store with CgiAddParam.
//
// Process-wide and unguarded: only the thread that runs scripts uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qlb {

// The hooks take and give 8-bit (Windows-1252) text. An empty hook is never
// called; its call gives 0.
// Write: a zero-terminated text. 0 when written.
using TCgiWriteHook = std::function<int32_t(const char* text)>;
// Read: up to count characters into the buffer. 0 when read.
using TCgiReadHook = std::function<int32_t(char* buffer, uint16_t count)>;
// Environment: the value of the zero-terminated name into the buffer, at most
// size bytes with the terminating zero. The value's length (without the
// zero) when it fit; the size it needs (with the zero) when it did not; 0
// when the variable is not set.
using TCgiEnvironmentHook = std::function<int32_t(const char* name, char* buffer, int32_t size)>;

// The defaults the module installs at its start.
int32_t CgiDefaultWrite(const char* text);
int32_t CgiDefaultRead(char* buffer, uint16_t count);
int32_t CgiDefaultGetEnv(const char* name, char* buffer, int32_t size);

// Each returns the hook set before.
TCgiWriteHook SetCgiWriteHook(TCgiWriteHook hook);
TCgiReadHook SetCgiReadHook(TCgiReadHook hook);
TCgiEnvironmentHook SetCgiEnvironmentHook(TCgiEnvironmentHook hook);

// Calls of the hooks currently set.
int32_t CgiCallWrite(const char* text);
int32_t CgiCallRead(char* buffer, uint16_t count);
int32_t CgiCallGetEnv(const char* name, char* buffer, int32_t size);

// A node of the parameter store: names that compare lower (letter case
// ignored, cut to 255 characters) lie to the left.
struct TCgiParamNode {
  std::string Name;
  std::string Value;
  std::unique_ptr<TCgiParamNode> Left;
  std::unique_ptr<TCgiParamNode> Right;
  ~TCgiParamNode();
};

// The store's root; empty at the start.
std::unique_ptr<TCgiParamNode>& CgiParamRoot();
// The value stored under the name below the node, else the empty text.
void CgiFindParam(const TCgiParamNode* node, std::string_view name, std::string& value);
// Frees the tree below the root and empties the root.
void CgiFreeParams(std::unique_ptr<TCgiParamNode>& root);
// The host's way in: stores the value under the name; a name already stored
// takes the new value.
void CgiAddParam(std::string_view name, std::string_view value);

// CgiGetParam: the stored value, the empty text when the name is absent. A
// name matching "TEXT*" also closes the saved texts of that name.
std::string CgiParamValue(std::string_view name);
// CgiWrite: the whole text to the write hook.
void CgiWriteText(std::string_view text);
// CgiWriteLn: the text, then CR LF in a second call.
void CgiWriteLine(std::string_view text);
// CgiWriteHtm: every character in its HTML form, one call each.
void CgiWriteHtml(std::string_view text);

// Start: an empty store and the default hooks. Stop: frees the store and
// closes every saved text. Counted: only the first start and the last stop
// do the work.
void StartCgiModule();
void StopCgiModule();

}  // namespace qlb

/*
 * Keeps named request parameters in one process-wide binary tree and passes output, input and
 * environment reads through three replaceable hooks. The tree, the hooks and a start counter share
 * one unit. Adding and finding walk the tree with the same comparison of shortened names, so the
 * two must change together. The text functions end in CgiCallWrite and so reach whichever hook is
 * set. The first start empties the store and restores the default hooks, so anything set before it
 * is lost.
 */
#include "script/QlbCgi.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/QlbConvert.h"
#include "foundation/QlbStream.h"
#include "platform/PlatformStdStreams.h"

namespace qlb {

namespace {

constexpr size_t kShortLength = 255;

struct TCgiUnit {
  std::unique_ptr<TCgiParamNode> Root;
  TCgiWriteHook Write = CgiDefaultWrite;
  TCgiReadHook Read = CgiDefaultRead;
  TCgiEnvironmentHook GetEnv = CgiDefaultGetEnv;
  int32_t Starts = 0;
};

TCgiUnit& Unit() {
  static TCgiUnit unit;
  return unit;
}

std::string_view Short(std::string_view text) { return text.substr(0, kShortLength); }

void CallWriteWith(std::string_view text) {
  // The hook takes a zero-terminated text; the view may not be one.
  const std::string copy(text);
  CgiCallWrite(copy.c_str());
}

}  // namespace

TCgiParamNode::~TCgiParamNode() {
  // A store filled in sorted order is a list: no recursion per node.
  CgiFreeParams(Left);
  CgiFreeParams(Right);
}

int32_t CgiDefaultWrite(const char* text) {
  platform::StdOutWrite(text);
  platform::StdOutFlush();
  return 0;
}

// Reading ends early when no further character comes; the result is 0 then too, and no terminating
// zero is added.
int32_t CgiDefaultRead(char* buffer, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    if (!platform::StdInReadChar(buffer[i])) break;
  }
  return 0;
}

int32_t CgiDefaultGetEnv(const char* name, char* buffer, int32_t size) {
  std::string value;
  if (!platform::ReadEnvironmentVariable(name, value)) return 0;
  const auto length = static_cast<int32_t>(value.size());
  // The terminating zero needs a byte too: with size 5, "abcd" fits and gives 4, while "abcde"
  // gives 6 and leaves the buffer untouched.
  if (length >= size) return length + 1;
  std::memcpy(buffer, value.data(), value.size());
  buffer[length] = '\0';
  return length;
}

TCgiWriteHook SetCgiWriteHook(TCgiWriteHook hook) { return std::exchange(Unit().Write, std::move(hook)); }
TCgiReadHook SetCgiReadHook(TCgiReadHook hook) { return std::exchange(Unit().Read, std::move(hook)); }
TCgiEnvironmentHook SetCgiEnvironmentHook(TCgiEnvironmentHook hook) {
  return std::exchange(Unit().GetEnv, std::move(hook));
}

int32_t CgiCallWrite(const char* text) { return Unit().Write ? Unit().Write(text) : 0; }
int32_t CgiCallRead(char* buffer, uint16_t count) { return Unit().Read ? Unit().Read(buffer, count) : 0; }
int32_t CgiCallGetEnv(const char* name, char* buffer, int32_t size) {
  return Unit().GetEnv ? Unit().GetEnv(name, buffer, size) : 0;
}

std::unique_ptr<TCgiParamNode>& CgiParamRoot() { return Unit().Root; }

void CgiFindParam(const TCgiParamNode* node, std::string_view name, std::string& value) {
  const std::string_view key = Short(name);
  while (node != nullptr) {
    const int order = CompareShortFolded(key, Short(node->Name));
    if (order == 0) {
      value = node->Value;
      return;
    }
    node = order < 0 ? node->Left.get() : node->Right.get();
  }
  value.clear();
}

void CgiFreeParams(std::unique_ptr<TCgiParamNode>& root) {
  // The root's children move below one another, so that each node goes
  // without children of its own.
  while (root != nullptr) {
    std::unique_ptr<TCgiParamNode> next;
    next.swap(root->Left);
    if (next == nullptr) next.swap(root->Right);
    else if (root->Right != nullptr) {
      // The right subtree moves under the rightmost node of the left one, which keeps the order:
      // for root 5 with left 3 and right 8, 8 goes to the right of 3 and 3 becomes the root.
      TCgiParamNode* last = next.get();
      while (last->Right != nullptr) last = last->Right.get();
      last->Right = std::move(root->Right);
    }
    // The old root dies here with both children detached, so its destructor finds nothing to free
    // and does not recurse.
    root = std::move(next);
  }
}

void CgiAddParam(std::string_view name, std::string_view value) {
  const std::string_view key = Short(name);
  // Points at the owning pointer itself, so an empty root and a missing child are filled by the
  // same code after the loop.
  std::unique_ptr<TCgiParamNode>* link = &Unit().Root;
  while (*link != nullptr) {
    const int order = CompareShortFolded(key, Short((*link)->Name));
    if (order == 0) {
      (*link)->Value = value;
      return;
    }
    link = order < 0 ? &(*link)->Left : &(*link)->Right;
  }
  *link = std::make_unique<TCgiParamNode>();
  (*link)->Name = name;
  (*link)->Value = value;
}

std::string CgiParamValue(std::string_view name) {
  std::string value;
  CgiFindParam(Unit().Root.get(), name, value);
  const std::string key(Short(name));
  // The value is already copied when the text is closed. The close is asked for even if the name
  // is not in the store.
  if (MatchesWildcard(std::string_view(key), std::string_view("TEXT*"))) CloseTextFile(key);
  return value;
}

void CgiWriteText(std::string_view text) { CallWriteWith(text); }

void CgiWriteLine(std::string_view text) {
  CallWriteWith(text);
  CgiCallWrite("\r\n");
}

void CgiWriteHtml(std::string_view text) {
  for (const char c : text) {
    const std::string piece = CharToHtmlEntity(c);
    CgiCallWrite(piece.c_str());
  }
}

void StartCgiModule() {
  TCgiUnit& u = Unit();
  if (u.Starts++ != 0) return;
  CgiFreeParams(u.Root);
  u.Write = CgiDefaultWrite;
  u.Read = CgiDefaultRead;
  u.GetEnv = CgiDefaultGetEnv;
}

void StopCgiModule() {
  TCgiUnit& u = Unit();
  // A stop without a start returns before the decrement, so the count cannot go negative. After
  // two starts, only the second stop frees anything.
  if (u.Starts == 0 || --u.Starts != 0) return;
  CgiFreeParams(u.Root);
  CloseAllTextFiles();
}

}  // namespace qlb

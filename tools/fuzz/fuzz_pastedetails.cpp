// The paste details' field list and template on arbitrary bytes (the first
// byte says where the list ends): one value asked per listed line, and a
// value holding its own placeholder does not start an endless replacement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/FormShipping.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  const std::string fields(reinterpret_cast<const char*>(data) + 1, split);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);
  size_t calls = 0;
  const std::string filled = FillDataTemplate(text, fields, [&](const std::string& name) {
    ++calls;
    return "[<#" + name + ">]";
  });
  if (calls > fields.size() + 1) std::abort();
  if (calls == 0 && filled != text) std::abort();
  return 0;
}

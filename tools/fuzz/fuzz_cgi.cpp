// Takes arbitrary bytes as the parameters a host hands the CGI store from a
// request ("name=value&name=value...", no decoding: the host decodes), then
// asks for every name given, and for a few more, as CgiGetParam does, and
// writes each value out as CgiWriteHtm does. Every name must give the value
// last stored under a name equal to it (letter case ignored, cut to 255
// characters), and the output must hold no markup character of the value
// itself; anything else is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/QlbConvert.h"
#include "script/QlbCgi.h"

namespace {

using namespace qlb;

std::string_view Short(std::string_view text) { return text.substr(0, 255); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartCgiModule();
  std::string output;
  const TCgiWriteHook wasWrite = SetCgiWriteHook([&output](const char* text) {
    output += text;
    return 0;
  });
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> given;
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('&', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view pair = input.substr(at, end - at);
    const size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    CgiAddParam(name, value);
    given.emplace_back(name, value);
    at = end + 1;
  }
  for (const auto& [name, unused] : given) {
    std::string expected;
    for (const auto& [stored, value] : given)
      if (CompareShortFolded(Short(stored), Short(name)) == 0) expected = value;
    std::string found;
    CgiFindParam(CgiParamRoot().get(), name, found);
    if (found != expected) std::abort();
    output.clear();
    CgiWriteHtml(found);
    if (output.find_first_of("<>\"") != std::string::npos) std::abort();
  }
  std::string found;
  CgiFindParam(CgiParamRoot().get(), "no such name at all", found);
  SetCgiWriteHook(wasWrite);
  StopCgiModule();
  return 0;
}

// The program's own text readers on arbitrary bytes: the layout file (read,
// written and read again to the same content) and page templates (every tag
// answered with a text holding markup, which must arrive escaped: no "<" of
// the answer may survive).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/platform/LayoutStore.h"
#include "app/platform/PageProducer.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  TLayoutStore store;
  store.FromText(text);
  TLayoutStore again;
  again.FromText(store.ToText());
  if (again.Components() != store.Components()) std::abort();

  TPageProducer producer;
  size_t tags = 0;
  producer.OnHTMLTag = [&](const std::string&, const TTagParams&, TTagReply& reply) {
    ++tags;
    reply.SetText("<b>&\"'");
  };
  const std::string page = producer.ContentFromString(text);
  if (tags > 0 && page.find("&lt;b&gt;&amp;&quot;&#39;") == std::string::npos) std::abort();
  return 0;
}

// Parses arbitrary UTF-16 text (two bytes a unit) as an SQL value
// expression and as SQL statements. Parse errors are the expected answer to
// most inputs; any other exception, a crash, or a parsed expression or
// statement (as parsed, and normalised) whose SQL text does not parse back
// to the same text aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"

using namespace qlb;

namespace {

std::u16string Render(std::u16string_view text) {
  TSqlParser parser;
  parser.Text = text;
  parser.Start(nullptr);
  auto expression = parser.ParseExpression();
  parser.ExpectEnd();
  return expression->SqlText();
}

// The statements' texts, one a line.
std::u16string RenderStatements(std::u16string_view text, bool normalise) {
  TSqlParser parser;
  parser.Text = text;
  std::u16string texts;
  for (auto statement = parser.ParseStatement(nullptr); statement != nullptr;
       statement = parser.ParseNextStatement(nullptr)) {
    if (normalise) statement->AfterParse();
    texts += statement->SqlText();
    texts += u";\n";
  }
  return texts;
}

template <class TRender>
void RoundTrip(std::u16string_view text, TRender render) {
  std::u16string sql;
  try {
    sql = render(text);
  } catch (const ESqlParser&) {
    return;
  }
  try {
    if (render(sql) != sql) std::abort();
  } catch (const ESqlParser&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t n = 0; n < text.size(); ++n) text[n] = static_cast<char16_t>(data[2 * n] | data[2 * n + 1] << 8);
  RoundTrip(text, Render);
  RoundTrip(text, [](std::u16string_view t) { return RenderStatements(t, false); });
  RoundTrip(text, [](std::u16string_view t) { return RenderStatements(t, true); });
  return 0;
}

// Parses arbitrary UTF-16 text (two bytes a unit) as an SQL value
// expression. Parse errors are the expected answer to most inputs; any other
// exception, a crash, or a parsed expression whose SQL text does not parse
// back to the same text aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sql/QlbExpression.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t n = 0; n < text.size(); ++n) text[n] = static_cast<char16_t>(data[2 * n] | data[2 * n + 1] << 8);
  std::u16string sql;
  try {
    sql = Render(text);
  } catch (const ESqlParser&) {
    return 0;
  }
  try {
    if (Render(sql) != sql) std::abort();
  } catch (const ESqlParser&) {
    std::abort();
  }
  return 0;
}

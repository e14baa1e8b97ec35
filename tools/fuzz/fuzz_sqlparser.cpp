// Parses arbitrary UTF-16 text (two bytes a unit) as an SQL value
// expression, as a search condition and as SQL statements. Parse errors are
// the expected answer to most inputs; any other exception, a crash, or a
// parsed tree whose SQL text does not parse back to the same text aborts. A
// condition's copy and its simplified form, and a statement normalised, must
// render and read back as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

std::u16string RenderCondition(std::u16string_view text, std::unique_ptr<TQlbSearchCondition>* kept = nullptr) {
  TSqlParser parser;
  parser.Text = text;
  auto condition = parser.ParseCondition(nullptr);
  parser.ExpectEnd();
  std::u16string sql = condition->SqlText();
  if (kept != nullptr) *kept = std::move(condition);
  return sql;
}

// The same text again, or abort.
void ExpectRoundTrip(const std::u16string& sql) {
  try {
    if (RenderCondition(sql) != sql) std::abort();
  } catch (const ESqlParser&) {
    std::abort();
  }
}

void FuzzCondition(std::u16string_view text) {
  std::unique_ptr<TQlbSearchCondition> condition;
  std::u16string sql;
  try {
    sql = RenderCondition(text, &condition);
  } catch (const ESqlParser&) {
    return;
  }
  ExpectRoundTrip(sql);
  if (condition->CreateCopy()->SqlText() != sql) std::abort();
  condition->Simplify();
  ExpectRoundTrip(condition->SqlText());
}

// The statements' texts, one a line.
std::u16string RenderStatements(std::u16string_view text, bool normalise) {
  TSqlParser parser;
  parser.Text = text;
  std::u16string texts;
  for (auto statement = parser.ParseStatement(nullptr); statement != nullptr;
       statement = parser.ParseNextStatement(nullptr)) {
    if (normalise) statement->AfterParse();
    // Schema statements have no SQL text to read back.
    const std::u16string sql = statement->SqlText();
    if (sql.empty()) continue;
    texts += sql;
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
  // Nothing but schema statements: no text to read back.
  if (sql.empty()) return;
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
  FuzzCondition(text);
  RoundTrip(text, Render);
  RoundTrip(text, [](std::u16string_view t) { return RenderStatements(t, false); });
  RoundTrip(text, [](std::u16string_view t) { return RenderStatements(t, true); });
  return 0;
}

/*
 * Routes the text of a calculation or condition to the creator that a language has put in an
 * engine's call tables. Installing fills one slot of CalculationKinds or ConditionKinds; creating
 * reads that slot from the services' engine, or from the default engine without services, and
 * calls the creator found there. The text-driven functions first choose a kind from an "@" prefix
 * or the table's level, then take the same lookup. A language therefore has to be installed in the
 * same engine before an object of its kind is asked for.
 */
#include "tables/QlbCalc.h"

#include <array>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"

namespace qlb {

namespace {

constexpr int32_t kFirstSqlLevel = 5;

// The mask comes first, so 0x101 selects slot 1, and its result cannot be negative, which leaves
// the upper bound as the one check needed.
size_t KindSlot(int kind) {
  const int low = kind & 0xFF;
  Precondition(low < kExpressionKindCount, "Unknown expression kind");
  return static_cast<size_t>(low);
}

[[noreturn]] void RaiseMissingKind(const char* what, int kind) {
  const std::string text = std::string("No ") + what + " of kind " + std::to_string(kind) +
                           (kind == kExpressionSql ? " (SQL)" : kind == kExpressionEngine ? " (engine language)" : "") +
                           " is available";
  RaiseEngineError(kMsgFreeText, AnsiToWide(text));
}

TQlbEngine& EngineOf(TQlbServices* services) {
  return services != nullptr ? services->Engine() : TQlbEngine::Default();
}

// Changes the caller's view: the creator receives the text without the marker. One "@" is removed,
// so "@@x" goes on as "@x".
TQlbExpressionKind ExpressionKindOf(std::u16string_view& text, int32_t tableLevel) {
  if (!text.empty() && text.front() == u'@') {
    text.remove_prefix(1);
    return kExpressionEngine;
  }
  return tableLevel >= kFirstSqlLevel ? kExpressionSql : kExpressionEngine;
}

}  // namespace

void InstallCalculationKind(TQlbEngine& engine, int kind, TQlbCalculationCreator creator) {
  engine.Calls().CalculationKinds[KindSlot(kind)].Install(creator);
}

void InstallConditionKind(TQlbEngine& engine, int kind, TQlbConditionCreator creator) {
  engine.Calls().ConditionKinds[KindSlot(kind)].Install(creator);
}

std::unique_ptr<TQlbCalculation> CreateCalculationOfKind(int kind, TQlbServices* services,
                                                         std::u16string_view text) {
  const int low = kind & 0xFF;
  TQlbCalculationCreator creator =
      low < kExpressionKindCount ? EngineOf(services).Calls().CalculationKinds[static_cast<size_t>(low)].Get()
                                 : nullptr;
  // A kind out of range and an empty slot both arrive here as null.
  if (creator == nullptr) RaiseMissingKind("calculation", low);
  return creator(services, text);
}

std::unique_ptr<TQlbCondition> CreateConditionOfKind(int kind, TQlbServices* services,
                                                     std::u16string_view text) {
  const int low = kind & 0xFF;
  TQlbConditionCreator creator =
      low < kExpressionKindCount ? EngineOf(services).Calls().ConditionKinds[static_cast<size_t>(low)].Get()
                                 : nullptr;
  if (creator == nullptr) RaiseMissingKind("condition", low);
  return creator(services, text);
}

std::unique_ptr<TQlbCalculation> CreateCalculation(TQlbServices* services, std::u16string_view text,
                                                   int32_t tableLevel) {
  const TQlbExpressionKind kind = ExpressionKindOf(text, tableLevel);
  return CreateCalculationOfKind(kind, services, text);
}

std::unique_ptr<TQlbCondition> CreateCondition(TQlbServices* services, std::u16string_view text,
                                               int32_t tableLevel) {
  const TQlbExpressionKind kind = ExpressionKindOf(text, tableLevel);
  return CreateConditionOfKind(kind, services, text);
}

}  // namespace qlb

// Calculations and conditions of tables: calculated column values (defaults
// and computed columns), check constraints and filters. Two languages write
// them, the engine's own script language (kind 0) and SQL (kind 1); this
// layer creates them without depending on either, through the creators each
// language installs for its kind in the engine object (foundation/QlbEngine.h)
// at start-up. Relations, the data file loader and SQL call the creators of
// the session's engine; the languages' modules install their kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/QlbEngine.h"
#include "foundation/QlbVariant.h"

namespace qlb {

class TQlbServices;

// A calculated expression: created unprepared, prepared for one relation slot
// of its session, evaluated any number of times, freed by its owner (a column
// definition owns its calculation).
class TQlbCalculation {
 public:
  TQlbCalculation(TQlbServices* services, std::u16string_view text) : Services(services), Text(text) {}
  virtual ~TQlbCalculation() = default;
  TQlbCalculation(const TQlbCalculation&) = delete;
  TQlbCalculation& operator=(const TQlbCalculation&) = delete;

  virtual bool IsSql() = 0;
  // Binds to a relation of the session and compiles; raises EQlbEngine.
  virtual void Prepare(uint16_t relationSlot) = 0;
  // Frees the compiled form.
  virtual void Unprepare() = 0;
  // The value for a record image of the relation in the slot; raises EQlbEngine.
  virtual void Evaluate(uint16_t relationSlot, const uint8_t* record, TQlbVariant& value) = 0;

  TQlbServices* Services;
  std::u16string Text;
  uint16_t PreparedSlot = 0;
  TEasyType ResultType = 0;  // written by the compiler
};

// A condition: a check constraint (owned by its check definition) or a filter.
class TQlbCondition {
 public:
  TQlbCondition(TQlbServices* services, std::u16string_view text) : Services(services), Text(text) {}
  virtual ~TQlbCondition() = default;
  TQlbCondition(const TQlbCondition&) = delete;
  TQlbCondition& operator=(const TQlbCondition&) = delete;

  virtual bool IsSql() = 0;
  // A new condition of the same kind and text.
  virtual std::unique_ptr<TQlbCondition> Clone() = 0;
  virtual void Prepare(uint16_t relationSlot) = 0;
  virtual void Unprepare() = 0;
  // The verdict for the current record.
  virtual bool Test() = 0;
  // The verdict for a record image of the relation in the slot.
  virtual bool TestFor(uint16_t relationSlot, const uint8_t* record) = 0;

  TQlbServices* Services;
  uint16_t PreparedSlot = 0;
  std::u16string Text;
};

// Fill the engine's entry of a kind (only the low 8 bits of the kind count);
// a null creator empties it. A kind other than 0 and 1 is a programming
// error: EvrPreconditionFailed.
void InstallCalculationKind(TQlbEngine& engine, int kind, TQlbCalculationCreator creator);
void InstallConditionKind(TQlbEngine& engine, int kind, TQlbConditionCreator creator);

// The object of the kind for the services and text, unprepared, made by the
// services' engine (the default engine without services). A kind with no
// creator (its language is not part of the program) raises EQlbEngine 135
// naming the missing kind: a table must never lose a calculation or a check
// without notice.
std::unique_ptr<TQlbCalculation> CreateCalculationOfKind(int kind, TQlbServices* services,
                                                         std::u16string_view text);
std::unique_ptr<TQlbCondition> CreateConditionOfKind(int kind, TQlbServices* services,
                                                     std::u16string_view text);

// A leading "@" forces the engine language and is removed; otherwise tables
// of level 5 and above use SQL, older tables the engine language.
std::unique_ptr<TQlbCalculation> CreateCalculation(TQlbServices* services, std::u16string_view text,
                                                   int32_t tableLevel);
std::unique_ptr<TQlbCondition> CreateCondition(TQlbServices* services, std::u16string_view text,
                                               int32_t tableLevel);

}  // namespace qlb

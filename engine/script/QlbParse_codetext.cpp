// Code to text: the display form of a code string that error reports show,
// with the text position where a code position lies. It is no round trip:
// names are the catalogue's main names and the current ones of tables,
// columns, variables and members, and the text stops at 255 UTF-16 units.
// It reads the code through QlbCode's bounds-checked readers, so a damaged
// or truncated code renders what is intact and stops; names come from the
// session's variable store, its open tables, its external calls and the
// script class registry.
//
// An embedded code (224) renders in brackets. Its text position, when the
// target lies inside it, is relative to its own rendering, so each embedded
// code is rendered as a frame of its own; the frames are kept on a list
// rather than the machine stack, because a code may nest blocks thousands
// deep.
#include <algorithm>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbServices.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbParse.h"
#include "script/QlbResWords.h"
#include "script/QlbVars.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

constexpr size_t kTextLimit = 255;
// Relation set and the counted block's length byte after a record statement.
constexpr size_t kRecordStatementSkip = 33;

// One code being rendered: the whole code, or an embedded code of it.
struct TRenderFrame {
  std::string_view Code;
  size_t Position = 1;
  // Relative to this frame's code; only read while TargetOpen is set.
  size_t Target = 0;
  bool TargetOpen = false;
  // Set while an embedded frame that holds the target is being rendered.
  bool TargetInEmbedded = false;
  int32_t TextPosition = -1;
  TEasyType CurrentType = 0;
  bool Stopped = false;
  std::u16string Text;
};

void Append(TRenderFrame& frame, std::u16string_view text) {
  const size_t room = kTextLimit - std::min(kTextLimit, frame.Text.size());
  frame.Text.append(text.substr(0, room));
}

void Append(TRenderFrame& frame, std::string_view ansi) { Append(frame, AnsiToWide(ansi)); }

// An object type (etObject or a class id) or an automation object stays the
// type a member after it is looked up in; any other type ends the chain.
TEasyType ChainType(TEasyType type) { return IsObjectType(type) || type == etOleObject ? type : 0; }

class TCodeRenderer {
 public:
  TCodeRenderer(const TQlbCoreCoder& coder, TEasyType startType) : coder_(coder), startType_(startType) {}

  // Renders the frame's token at its position; may push an embedded frame.
  void Step(std::vector<TRenderFrame>& frames);

 private:
  void RenderVariable(TRenderFrame& frame, uint16_t number);
  void RenderMember(TRenderFrame& frame, uint16_t number);
  void RenderColumn(TRenderFrame& frame, uint8_t slot, uint16_t column);
  std::u16string ExternalName(uint16_t number) const;

  const TQlbCoreCoder& coder_;
  TEasyType startType_;
};

void TCodeRenderer::RenderVariable(TRenderFrame& frame, uint16_t number) {
  std::string name;
  TEasyType type = 0;
  TQlbVariables* variables = coder_.ResolverVariables();
  if (variables == nullptr || !variables->NameAndType(number, name, type)) {
    Append(frame, u"<unknown Variable>");
    frame.CurrentType = 0;
    return;
  }
  Append(frame, name);
  frame.CurrentType = ChainType(type);
}

void TCodeRenderer::RenderMember(TRenderFrame& frame, uint16_t number) {
  TMemberAttributes attributes;
  const bool known = frame.CurrentType != 0 ? GetEasyMemberAttributes(frame.CurrentType, number, attributes)
                                            : GetModuleProcedureAttributes(number, attributes);
  if (!known) {
    Append(frame, u"<unknown member>");
    frame.CurrentType = 0;
    return;
  }
  Append(frame, attributes.Name);
  frame.CurrentType = attributes.Signature.empty() ? 0 : ChainType(attributes.Signature[0].Type);
}

void TCodeRenderer::RenderColumn(TRenderFrame& frame, uint8_t slot, uint16_t column) {
  TQlbRelation* table = coder_.OpenTable(slot);
  if (table == nullptr || column < 1 || column > table->GetColumnCount()) {
    Append(frame, u"<unknown field>");
    return;
  }
  std::string tableName;
  table->GetTableName(tableName);
  std::string columnName;
  table->GetColumnName(column, columnName);
  Append(frame, u"$");
  Append(frame, TQlbRelation::TableNameFromFile(tableName));
  Append(frame, u".");
  Append(frame, columnName);
}

std::u16string TCodeRenderer::ExternalName(uint16_t number) const {
  TQlbLocalSession* session = coder_.ResolverSession();
  if (session == nullptr || session->Services() == nullptr) return u"<unknown external call>";
  TMemberAttributes attributes;
  try {
    session->Services()->ExternalCalls().GetAttributes(TExternalCalls::kExternalKind, number, attributes);
  } catch (const EQlbEngine&) {
    // The table raises for a number it does not know.
    return u"<unknown external call>";
  }
  return attributes.Name.empty() ? u"<unknown external call>" : AnsiToWide(attributes.Name);
}

void TCodeRenderer::Step(std::vector<TRenderFrame>& frames) {
  TRenderFrame& frame = frames.back();
  const std::string_view code = frame.Code;
  size_t at = frame.Position;
  uint8_t token = 0;
  (void)ReadCodeU8(code, at, token);
  // Each case reads its operands first and renders only when they are all
  // there; a short operand stops the frame with the token unrendered.
  bool intact = true;
  auto u8 = [&](uint8_t& value) { return intact = intact && ReadCodeU8(code, at, value) == 0; };
  auto u16 = [&](uint16_t& value) { return intact = intact && ReadCodeU16(code, at, value) == 0; };
  auto skip = [&](size_t count) {
    intact = intact && at - 1 + count <= code.size();
    if (intact) at += count;
    return intact;
  };

  switch (token) {
    case kCodeCopiedChar:
    case kCodeOpenParen:
    case kCodeCloseParen:
    case kCodeColon:
    case kCodeRounding:
    case kCodeCloseBracket:
    case kCodeOpenBrace:
    case kCodeCloseBrace:
      Append(frame, std::u16string(1, static_cast<char16_t>(token)));
      break;
    case kCodeMultiply:
    case kCodePlus:
    case kCodeMinus:
    case kCodeDivide:
      Append(frame, std::u16string{u' ', static_cast<char16_t>(token), u' '});
      break;
    case kCodeComma: Append(frame, u", "); break;
    case kCodeMember: Append(frame, u"."); break;
    case kCodeOpenBracket: Append(frame, u"["); break;
    case kCodeReal: {
      double value = 0;
      if ((intact = ReadCodeF64(code, at, value) == 0)) Append(frame, FloatToCompactText(value));
      break;
    }
    case kCodeString: {
      std::u16string text;
      if ((intact = ReadCodeWideText(code, at, text) == 0)) {
        std::replace(text.begin(), text.end(), u'\t', u' ');
        Append(frame, u"'" + text + u"'");
      }
      break;
    }
    case kCodeInt64:
    case kCodeInt16:
    case kCodeInt8: {
      TQlbResult error = 0;
      at = frame.Position;
      const int64_t value = ReadCodeConstant(code, at, error);
      if ((intact = error == 0)) Append(frame, std::to_string(value));
      break;
    }
    case kCodeTableRef: {
      uint8_t slot = 0;
      if (!u8(slot)) break;
      TQlbRelation* table = coder_.OpenTable(slot);
      if (table == nullptr) {
        Append(frame, u"<unknown table>");
      } else {
        std::string name;
        table->GetTableName(name);
        Append(frame, name);
      }
      break;
    }
    case kCodeAtName: {
      uint16_t number = 0;
      if (u16(number)) Append(frame, "@" + std::to_string(number));
      break;
    }
    case kCodeTime: {
      int64_t ticks = 0;
      if ((intact = ReadCodeI64(code, at, ticks) == 0)) Append(frame, TicksToTimeText(3, ticks));
      break;
    }
    case kCodeDate: {
      uint32_t packed = 0;
      if ((intact = ReadCodeU32(code, at, packed) == 0) && static_cast<int32_t>(packed) >= 0)
        Append(frame, PackedDateToFixedText(static_cast<int32_t>(packed)));
      break;
    }
    case kCodeDateTime: {
      uint32_t packed = 0;
      uint32_t ms = 0;
      if ((intact = ReadCodeU32(code, at, packed) == 0 && ReadCodeU32(code, at, ms) == 0))
        Append(frame, PackedDateToFixedText(static_cast<int32_t>(packed)) + "_" +
                          MsToFixedTimeText(static_cast<int32_t>(ms), 3));
      break;
    }
    case kCodeLess: Append(frame, u"<"); break;
    case kCodeLessEqual: Append(frame, u"<="); break;
    case kCodeEqual: Append(frame, u"="); break;
    case kCodeNotEqual: Append(frame, u"<>"); break;
    case kCodeGreaterEqual: Append(frame, u">="); break;
    case kCodeGreater: Append(frame, u">"); break;
    case kCodeVariableAlt:
    case kCodeVariable: {
      uint16_t number = 0;
      if (u16(number)) RenderVariable(frame, number);
      break;
    }
    case kCodeArrayElement: {
      uint16_t number = 0;
      uint8_t dimensions = 0;
      if (u16(number) && u8(dimensions)) RenderVariable(frame, number);
      break;
    }
    case kCodeProperty:
    case kCodeMethod: {
      uint16_t number = 0;
      if (u16(number)) RenderMember(frame, number);
      break;
    }
    case kCodeAutomationMember: {
      std::u16string name;
      if ((intact = ReadCodeWideText(code, at, name) == 0)) Append(frame, name);
      break;
    }
    case kCodeColumn: {
      uint8_t slot = 0;
      uint16_t column = 0;
      if (u8(slot) && u16(column)) RenderColumn(frame, slot, column);
      break;
    }
    case kCodeTypeCast: {
      uint16_t type = 0;
      if (u16(type)) Append(frame, u" as " + EasyTypeToStr(type));
      break;
    }
    case kCodeChoice: {
      std::u16string table;
      if ((intact = ReadCodeWideText(code, at, table) == 0)) Append(frame, u"Choice ");
      break;
    }
    case kCodeChoiceCheck: Append(frame, u"Choice "); break;
    case kCodeModuleProcedure: {
      uint16_t number = 0;
      if (!u16(number) || number == 0) break;
      if (TQlbVariables* variables = coder_.ResolverVariables()) Append(frame, variables->ProcedureName(number));
      break;
    }
    case kCodeEmbedded: {
      uint32_t length = 0;
      if (!(intact = ReadCodeU32(code, at, length) == 0)) break;
      const size_t blockStart = at;
      if (!skip(length)) break;
      TRenderFrame embedded;
      embedded.Code = code.substr(blockStart - 1, length);
      embedded.CurrentType = startType_;
      if (frame.TargetOpen && frame.Target >= blockStart && frame.Target < at) {
        embedded.Target = frame.Target - (blockStart - 1);
        embedded.TargetOpen = true;
        frame.TargetOpen = false;
        frame.TargetInEmbedded = true;
      }
      frame.Position = at;
      frames.push_back(std::move(embedded));
      return;
    }
    case kCodeLibraryProcedure: {
      uint16_t number = 0;
      if (u16(number)) Append(frame, ExternalName(number));
      break;
    }
    case kCodeScriptProcedure: {
      uint16_t number = 0;
      if (!u16(number)) break;
      TMemberAttributes attributes;
      if (GetModuleProcedureAttributes(number, attributes)) {
        Append(frame, attributes.Name);
        frame.CurrentType = attributes.Signature.empty() ? 0 : attributes.Signature[0].Type;
      } else {
        Append(frame, u"<unknown member>");
        frame.CurrentType = 0;
      }
      break;
    }
    case kCodeAggregateKey: {
      uint16_t classId = 0;
      if (!u16(classId)) break;
      const TEasyObjectClass* objectClass = TEasyObjectClasses::GetClass(classId);
      Append(frame, objectClass != nullptr ? objectClass->Name() : std::string("<unknown class>"));
      break;
    }
    case kCodeLoopMarker: skip(1); break;
    case kCodeSkip: skip(2); break;
    case kCodeAssign: Append(frame, u":="); break;
    case kCodeLinkPath: {
      uint8_t links = 0;
      if (!u8(links)) break;
      Append(frame, u">>");
      // Every step renders, the first included, as a column of its table;
      // a step cut short by the code's end stops the path there.
      for (int32_t step = 0; step <= links; ++step) {
        uint8_t slot = 0;
        uint16_t column = 0;
        if (!u8(slot) || !u16(column)) break;
        if (step > 0) Append(frame, u">>");
        RenderColumn(frame, slot, column);
      }
      break;
    }
    default: {
      uint8_t category = 0;
      uint8_t number = token;
      if (token >= kCodeDateFunctions && token <= kCodeFontFunctions) {
        category = token;
        if (!u8(number)) break;
      }
      // A statement keeps its relation set or length byte in front of its
      // argument, which follows as ordinary tokens.
      if (category == 0 && ((number >= kCodeSel && number <= kCodeCountRecs) || number == kCodeLinkSum)) {
        if (!skip(kRecordStatementSkip)) break;
      } else if (category == 0 && (number == kCodePrint || number == kCodeFields)) {
        if (!skip(1)) break;
      }
      const std::string_view name = GetBuiltinName(category, number);
      if (name.empty()) break;
      if (category == 0 && number >= kCodeFrom && number <= kCodeIn) Append(frame, u" ");
      Append(frame, name);
      Append(frame, u" ");
      break;
    }
  }
  if (!intact) {
    frame.Stopped = true;
    return;
  }
  frame.Position = at;
}

}  // namespace

void TQlbCoreCoder::CodeToText(uint16_t classId, std::string_view code, int32_t startPosition,
                               int32_t targetPosition, int32_t& textPosition, std::u16string& text) {
  const bool validClass = classId == 0 || classId == kObjectClassId || classId >= kFirstClassId;
  const TEasyType startType = validClass ? ClassIdToEasyType(classId) : 0;
  TCodeRenderer renderer(*this, startType);

  std::vector<TRenderFrame> frames(1);
  frames[0].Code = code;
  frames[0].Position = static_cast<size_t>(std::max(startPosition, 1));
  frames[0].Target = static_cast<size_t>(std::max(targetPosition, 1));
  frames[0].TargetOpen = true;
  frames[0].CurrentType = startType;
  while (true) {
    TRenderFrame& frame = frames.back();
    if (!frame.Stopped && frame.Position <= frame.Code.size()) {
      if (frame.TargetOpen && frame.Position >= frame.Target) {
        frame.TextPosition = static_cast<int32_t>(frame.Text.size());
        frame.TargetOpen = false;
      }
      renderer.Step(frames);
      continue;
    }
    if (frame.TargetOpen) frame.TextPosition = static_cast<int32_t>(frame.Text.size());
    if (frames.size() == 1) break;
    const TRenderFrame embedded = std::move(frame);
    frames.pop_back();
    TRenderFrame& outer = frames.back();
    Append(outer, u"[");
    Append(outer, embedded.Text);
    Append(outer, u"]");
    if (outer.TargetInEmbedded) {
      outer.TextPosition = embedded.TextPosition;
      outer.TargetInEmbedded = false;
    }
  }
  textPosition = frames[0].TextPosition;
  text = std::move(frames[0].Text);
}

}  // namespace qlb

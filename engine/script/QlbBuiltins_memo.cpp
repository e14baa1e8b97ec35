// The memo and blob functions (category 207). The first argument of each is
// a column reference of a Memo or WideMemo column, or of a Blob column; the
// file routines behind them are QlbCoreSolver_memos.cpp. Work with effects
// happens only with the evaluate flag, and the values that read a record
// only in full evaluation; without it a placeholder of the result type
// stands in.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbResWords.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

namespace qlb::builtins {

namespace {

// One call after its column argument, and the error its routine leaves.
struct TColumnCall {
  TQlbCoreSolver& s;
  TQlbPrimary& p;
  uint8_t slot = 0;
  uint16_t column = 0;
  int16_t error = 0;

  TQlbAccessor& Accessor() { return *s.AccessorOf(slot); }
  void SetInteger(int64_t value) { QlbVarSetInteger(p.Result, false, value); }
  bool ReadString(std::u16string& value) {
    bool present = false;
    if (!s.ReadParameter(p.Operand, kCodeComma, true, etString, present)) return false;
    value = p.Operand.Text;
    return true;
  }
  // 0 when the call leaves it out.
  bool ReadOptionalInteger(int64_t& value) {
    bool present = false;
    if (!s.ReadParameter(p.Operand, kCodeComma, false, etInteger, present)) return false;
    value = present ? p.Operand.PayloadInt64() : 0;
    return true;
  }
  // The arguments closed; false on an error.
  bool Close() {
    s.CloseArguments();
    return !s.HasError();
  }
  // The arguments closed, the result 0: whether the function acts.
  bool Acts() {
    if (!Close()) return false;
    SetInteger(0);
    return s.Frame().Evaluate;
  }
  bool FullEvaluation() const { return s.CurrentMode == kFullEvaluationMode; }
};

// Reads "(" and the column and runs the function's body; the error the body
// leaves stops the expression with its detail.
template <class TBody>
void OnColumn(TQlbBuiltinCall& call, bool blob, TBody body) {
  TColumnCall c{call.Solver, call.P};
  if (!call.Solver.ReadBlobOrMemoColumn(blob, c.slot, c.column)) return;
  if (body(c) && c.error != 0) c.s.Fail(c.error, std::u16string(c.s.ErrorText()));
}

constexpr bool kMemo = false;
constexpr bool kBlob = true;

// ReadMemo and CopyMemo read a third argument, the character set, which
// neither uses.
bool ReadMemoFileArguments(TColumnCall& c, std::u16string& name, int64_t& mode) {
  int64_t charSet = 0;
  return c.ReadString(name) && c.ReadOptionalInteger(mode) && c.ReadOptionalInteger(charSet);
}

// LinkBlob and EmbedBlob: the file's name and the blob's format.
bool ReadBlobFileArguments(TColumnCall& c, std::u16string& name, int64_t& format) {
  return c.ReadString(name) && c.ReadOptionalInteger(format);
}

}  // namespace

void ReadMemo(TQlbBuiltinCall& call) {
  OnColumn(call, kMemo, [](TColumnCall& c) {
    std::u16string name;
    int64_t mode = 0;
    if (!ReadMemoFileArguments(c, name, mode) || !c.Acts()) return false;
    c.SetInteger(FnReadMemo(c.s, c.slot, c.column, name, mode, true, c.error));
    return true;
  });
}

void CopyMemo(TQlbBuiltinCall& call) {
  OnColumn(call, kMemo, [](TColumnCall& c) {
    std::u16string name;
    int64_t mode = 0;
    if (!ReadMemoFileArguments(c, name, mode) || !c.Acts()) return false;
    c.SetInteger(FnCopyMemo(c.s, c.slot, c.column, name, true, c.error));
    return true;
  });
}

void MemoStr(TQlbBuiltinCall& call) {
  OnColumn(call, kMemo, [](TColumnCall& c) {
    const int64_t length = c.s.ReadNextIntegerOr(c.p, 255);
    if (!c.Close()) return false;
    std::u16string text;
    if (c.FullEvaluation()) {
      const int32_t maximum = length > 0 ? static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)) : -1;
      TQlbAccessor& accessor = c.Accessor();
      TQlbResult r = 0;
      if (accessor.Relation().GetColumnType(c.column) == kColumnMemo) {
        std::string ansi;
        r = accessor.ReadMemo(c.column, ansi, maximum);
        text = AnsiToWide(ansi);
      } else {
        r = accessor.ReadWideMemo(c.column, text, maximum);
      }
      if (r < 0) c.error = static_cast<int16_t>(-r);
    }
    QlbVarSetString(c.p.Result, text, false);
    return true;
  });
}

void MemoLen(TQlbBuiltinCall& call) {
  OnColumn(call, kMemo, [](TColumnCall& c) {
    if (!c.Close()) return false;
    int64_t length = 0;
    if (c.FullEvaluation()) {
      TQlbAccessor& accessor = c.Accessor();
      TQlbRelation& relation = accessor.Relation();
      const uint8_t* record = accessor.RecordBuffer();
      length = relation.GetColumnType(c.column) == kColumnMemo ? relation.GetMemoSizeOfRecord(record, c.column)
                                                                : relation.GetBlobSizeOfRecord(record, c.column) / 2;
    }
    c.SetInteger(length);
    return true;
  });
}

void Memo2Html(TQlbBuiltinCall& call) {
  OnColumn(call, kMemo, [](TColumnCall& c) {
    for (int i = 0; i < 5; ++i) {
      if (!c.s.ReadCommaArgument(c.p, etString)) return false;
    }
    // No host sets the conversion handler: the placeholder stands.
    if (c.Close()) SetReal(c.p.Result, 0.0);
    return false;
  });
}

void CopyBlob(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    std::u16string name;
    if (!c.ReadString(name) || !c.Acts()) return false;
    c.SetInteger(FnCopyBlob(c.s, c.slot, c.column, name, true, c.error));
    return true;
  });
}

void LinkBlob(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    std::u16string name;
    int64_t format = 0;
    if (!ReadBlobFileArguments(c, name, format) || !c.Acts()) return false;
    c.SetInteger(FnLinkBlob(c.s, c.slot, c.column, name, format, true, c.error));
    return true;
  });
}

void EmbedBlob(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    std::u16string name;
    int64_t format = 0;
    if (!ReadBlobFileArguments(c, name, format) || !c.Acts()) return false;
    c.SetInteger(FnEmbedBlob(c.s, c.slot, c.column, name, format, true, c.error));
    return true;
  });
}

void ClearBlob(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    if (!c.Acts()) return false;
    const TQlbResult r = c.Accessor().SetMemoString(c.column, "");
    if (r < 0) c.error = static_cast<int16_t>(-r);
    return true;
  });
}

void BlobSize(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    if (!c.s.AcceptCodeByte(kCodeCloseParen)) {
      SetReal(c.p.Result, 0.0);
      return false;
    }
    const int64_t size = c.Accessor().BlobSize(c.column);
    if (size < 0) {
      c.s.Fail(static_cast<int16_t>(-size));
      return false;
    }
    // The stored size counts the format word.
    c.SetInteger(size - 2);
    return false;
  });
}

void GetLinkedFile(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    if (!c.Close()) return false;
    QlbVarSetString(c.p.Result, c.FullEvaluation() ? FnGetLinkedFile(c.s, c.slot, c.column, true, c.error) : u"",
                    false);
    return true;
  });
}

void PlaySound(TQlbBuiltinCall& call) {
  OnColumn(call, kBlob, [](TColumnCall& c) {
    if (!c.Acts()) return false;
    TQlbAccessor& accessor = c.Accessor();
    std::string data;
    const int32_t format = accessor.BlobFormat(c.column);
    if (format < 0 || accessor.ReadBlob(c.column, data) < 0) {
      c.SetInteger(-1);
      return false;
    }
    // Formats 5 and 6 are sounds, 5 a linked one.
    if ((format + 1) / 2 != 3) return false;
    bool started = false;
    if (format == 5) {
      // The host gets the bytes, never the name: read beneath the folder,
      // no link swapped in later can lead it out.
      std::string path;
      std::string sound;
      const int16_t refused = ReadLinkedBlob(accessor, c.column, data, path, sound);
      if (refused != 0) {
        c.s.Fail(refused, AnsiToWide(path));
        return false;
      }
      started = c.s.SoundHook && c.s.SoundHook(sound, true);
    } else {
      started = c.s.SoundHook && data.size() > 2 && c.s.SoundHook(std::string_view(data).substr(2), true);
    }
    c.SetInteger(started ? 0 : -2);
    return false;
  });
}

}  // namespace qlb::builtins

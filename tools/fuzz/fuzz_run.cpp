// Compiles arbitrary text and runs it with the interpreter of a session that
// has a directory database with one small table of two records: first in
// check mode, then computing. Odd inputs are taken as an index description
// of that table instead (a text a table's files store), compiled into both
// descriptor lists. Anything but an engine error is a crash.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzScriptSession.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbServices.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbParse.h"
#include "script/QlbRecordPredicate.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

using namespace qlb;

namespace {

struct TRunSession : fuzz::ScriptSession {
  TRunSession() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzzrunXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Folder = pattern;
    Local = FindLocalSession(TQlbEngine::Default(), Number);
    Local->SetDatabasePath(Folder);
    if (Local->OpenDatabase() != 0) std::abort();
    struct {
      const char* Name;
      uint16_t Type;
      int32_t Length;
    } const columns[] = {{"Name", kColumnString, 20}, {"Qty", kColumnLongInt, 0}, {"Price", kColumnFloat, 0},
                         {"Day", kColumnDate, 0},     {"Note", kColumnMemo, 0}};
    std::vector<TQlbColumnInfo> infos(std::size(columns));
    for (size_t i = 0; i < infos.size(); ++i) {
      std::snprintf(infos[i].Name, sizeof infos[i].Name, "%s", columns[i].Name);
      infos[i].Type = columns[i].Type;
      infos[i].Length = columns[i].Length;
    }
    if (TQlbLocalSession::EngineTableCreator()(*Local, u"Items", infos) != 0) std::abort();
    Slot = static_cast<uint16_t>(Local->OpenTable(u"Items", u"", TQlbLocalSession::kAllRights, false));
    if (Slot == 0) std::abort();
    TQlbAccessor& items = *Local->DefaultAccessor(Slot);
    for (int i = 1; i <= 2; ++i) {
      if (items.Insert() != 0 || items.SetFieldAsKind(2, 1, &i) != 0 || items.Post() != 0) std::abort();
    }
    items.First();
  }
  ~TRunSession() {
    SessionList().Remove(Number);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  std::string Folder;
  TQlbLocalSession* Local = nullptr;
  uint16_t Slot = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TRunSession session;
  TQlbServices& services = *session.Local->Services();
  TQlbCoder& coder = *services.Coder();
  if (size % 2 == 1) {
    const std::string description(reinterpret_cast<const char*>(data), size);
    std::array<uint8_t, kIndexFieldsBytes> list;
    std::array<uint8_t, kShortIndexFieldsBytes> shortList;
    (void)coder.CompileIndexDescription(description, session.Slot, list);
    (void)coder.CompileShortIndexDescription(description, session.Slot, shortList);
    return 0;
  }
  auto& solver = static_cast<TQlbCoreSolver&>(*services.Solver());
  TQlbAccessor& items = *session.Local->DefaultAccessor(session.Slot);
  // The record predicate reads code bytes as the interpreter does: any bytes.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto predicate = TQlbRecordPredicate::Compile(solver.PredicateSolverFor(items), items, raw)) (void)predicate->Test(items.RecordBuffer());
  std::u16string source;
  for (size_t i = 0; i + 1 < size; i += 2) source += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  std::string code;
  TQlbRelationSet used;
  if (coder.CompileCondition(0, session.Slot, code, used, source) != 0) return 0;
  if (auto predicate = TQlbRecordPredicate::Compile(solver.PredicateSolverFor(items), items, code)) (void)predicate->Test(items.RecordBuffer());
  // Arbitrary code must not reach the machine's files, folders or programs:
  // it runs as untrusted stored code does.
  solver.StoredCode = true;
  TQlbVariant value;
  int32_t position = 1;
  uint16_t level = 0;
  (void)solver.Execute(session.Slot, code, position, kCheckMode, value, level, 0);
  (void)solver.Calculate(session.Slot, code, value);
  services.ClearError();
  return 0;
}

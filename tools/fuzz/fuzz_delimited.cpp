// Writes arbitrary bytes to a file and imports it as a delimited text file:
// open, First, every column's value, Next, until the end or an error. The
// first byte picks the quote, the separator and the flags. When quoting is on,
// the records read are written again and must read back the same. Anything but
// a table or input/output error is a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exchange/QlbExtTable.h"
#include "tables/QlbColumns.h"

using namespace qlb;

namespace {

struct TFuzzFolder {
  TFuzzFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzzdelimXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Folder = pattern;
  }
  ~TFuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  std::string Folder;
};

constexpr int kMaxRecords = 5000;

// The records of the file, each as its padded values; false after an error.
bool ReadAll(const std::string& name, char quote, char separator, bool columnNames, bool oem,
             std::vector<std::vector<std::string>>& records) {
  TPlainTextTable table;
  table.SetFileName(name);
  table.Quote = quote;
  table.Separator = separator;
  table.ColumnNames = columnNames;
  table.Oem = oem;
  try {
    table.Open();
    std::u16string value;
    for (table.First(); !table.Eof() && records.size() < kMaxRecords; table.Next()) {
      for (int32_t i = 0; i < table.GetFieldCount(); ++i) table.GetFieldValue(i, value);
      table.GetSize();
      table.GetPosition();
      records.push_back(table.Values);
    }
    table.Close();
  } catch (const ETable&) {
    return false;
  } catch (const EInOutError&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFuzzFolder folder;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  static const char quotes[] = {'"', '\'', '\0', '"'};
  static const char separators[] = {';', ',', '\t', '|'};
  const char quote = quotes[options & 3];
  const char separator = separators[(options >> 2) & 3];
  const bool columnNames = (options & 16) != 0;
  const bool oem = (options & 32) != 0;

  const std::string input = folder.Folder + "/input.txt";
  std::ofstream(input, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  std::vector<std::vector<std::string>> records;
  if (!ReadAll(input, quote, separator, columnNames, oem, records)) return 0;
  if (quote == '\0' || columnNames || oem || records.empty() || records.size() >= kMaxRecords) return 0;

  // Every value written quoted reads back as it was.
  const std::string output = folder.Folder + "/output.txt";
  {
    TPlainTextTable table;
    table.SetFileName(output);
    table.WriteMode = true;
    table.Quote = quote;
    table.Separator = separator;
    table.Open();
    for (const auto& record : records) {
      table.Values = record;
      table.Post();
    }
    table.Close();
  }
  std::vector<std::vector<std::string>> again;
  if (!ReadAll(output, quote, separator, false, false, again) || again != records) std::abort();
  return 0;
}

// Scans arbitrary bytes as an SQL text for ":name" parameters, with and
// without replacing them. Without replacement the text must come back
// unchanged; replacing never makes it longer (a name becomes "?", "::"
// becomes ":").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/DataSetBase_params.h"

using namespace qlb::data;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  TParams params(nullptr);
  if (params.ParseSQL(sql, false, false) != sql) std::abort();
  if (params.ParseSQL(sql, true, true).size() > sql.size()) std::abort();
  return 0;
}

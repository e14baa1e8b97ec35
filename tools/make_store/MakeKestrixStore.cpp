// Build tool: makes the order store the program ships with.
//   kestrix_make_store <output .qlbd>
// An existing output is replaced only after the new one is complete.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "api/QlbEng.h"
#include "app/store/OrderStore.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output .qlbd>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path output = argv[1];
  const fs::path partial = output.string() + ".new";
  try {
    qlb::TScriptModuleUse script;
    qlb::TSqlModuleUse sql;
    qlb::QlbEng::TEngineApiUse api;
    fs::create_directories(output.parent_path());
    fs::remove(partial);
    kestrix::CreateOrderStore(partial.string());
    fs::rename(partial, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrix_make_store: %s\n", e.what());
    fs::remove(partial);
    return 1;
  }
  return 0;
}

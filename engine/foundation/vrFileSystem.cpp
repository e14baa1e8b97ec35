#include "foundation/vrFileSystem.h"

namespace qlb {

TvrFileSystem::TvrFileSystem()
    : scratch_(std::make_unique<unsigned char[]>(static_cast<size_t>(kScratchSize))) {}

TvrFileSystem::~TvrFileSystem() = default;

void TvrFileSystem::GetRootDirectory(std::string& directory) { directory.assign(1, '\\'); }

bool TvrFileSystem::FileExists(const std::string& name) {
  TvrSearchRec rec;
  const bool found = FindFirst(name, 0, rec);
  const bool isFile = found && (rec.Attr & platform::kAttrDirectory) == 0;
  FindClose(rec);
  return isFile;
}

}  // namespace qlb

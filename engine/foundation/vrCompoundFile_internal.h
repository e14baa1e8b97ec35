// What the parts of the container (vrCompoundFile*.cpp) share and nobody else
// needs: the byte positions of the header and of a directory entry, and the
// path and name rules of the interface and the directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"

namespace qlb::compound_file {

using Impl = TvrCompoundFileImpl;

inline constexpr int32_t kPage = Impl::kPageSize;
inline constexpr int kPageShift = 13;
static_assert((1 << kPageShift) == kPage);
inline constexpr int64_t kPageMask = kPage - 1;
inline constexpr int32_t kMaxPageCount = std::numeric_limits<int32_t>::max();

// Header fields.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kPageCountAt = 12;
inline constexpr size_t kRootSizeAt = 16;
inline constexpr size_t kFreeHeadAt = 20;
inline constexpr size_t kCounterAt = 24;

// Directory entry fields.
inline constexpr size_t kNameAt = 0;
inline constexpr size_t kAttributesAt = 80;
inline constexpr size_t kSizeAt = 81;
inline constexpr size_t kCreatedAt = 89;
inline constexpr size_t kModifiedAt = 97;
inline constexpr size_t kFirstPageAt = 105;
inline constexpr uint8_t kDirectoryBit = 1;
inline constexpr uint32_t kSearchDirectory = platform::kAttrDirectory;

// Error codes of the interface beyond those of the platform layer.
inline constexpr int32_t kErrorRenameAcrossDirectories = 1;
inline constexpr int32_t kErrorInvalidName = 123;

inline constexpr size_t kMaxPattern = 259;
inline constexpr char kDelimiter = '\\';

char FoldAscii(char c);

// The platform's CompareText equality: ASCII letters without case.
bool SameText(std::string_view a, std::string_view b);

// Splits "dir\name" into its directory part and its last part.
void SplitName(const std::string& path, std::string& directory, std::string& name);

// The directory names of a path; empty parts (leading, doubled or trailing
// delimiters) are skipped.
std::vector<std::string> PathParts(const std::string& path);

// A path with a drive or a network root has no place in the container.
void CheckNoRootPart(const std::string& path);

// 0 for a name that an entry can hold, else the error code.
int32_t CheckName(const std::string& name);

}  // namespace qlb::compound_file

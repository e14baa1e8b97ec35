// What the table file levels (1 to 5) mean, named where the code asks for
// them, so that no file keeps a level number of its own.
#pragma once

namespace qlb {

// Level 1 keeps its texts in the OEM code page and its reals in 6 bytes, and
// has no magic; it keeps index names 6 and on in a side file, cut to 8
// characters before the extension.
constexpr bool LevelStoresOemText(int level) { return level < 2; }
constexpr bool LevelStoresReal48(int level) { return level < 2; }
constexpr bool LevelCutsIndexNames(int level) { return level < 2; }
constexpr bool LevelHasMagic(int level) { return level >= 2; }
constexpr bool LevelHasIndexSideFile(int level) { return level == 1; }
// A level whose 8-bit texts are kept as they are (Windows-1252).
inline constexpr int kFirstAnsiLevel = 2;
// From level 3: a language driver in the header and the types from LongInt on.
constexpr bool LevelHasLanguageDriver(int level) { return level >= 3; }
constexpr bool LevelHasExtendedTypes(int level) { return level >= 3; }
// Levels 1-3 describe columns in fixed-size slots with a flag nibble; levels
// 1-2 keep a Link's table in its name slot, beside the link state.
constexpr bool LevelHasFixedDescriptors(int level) { return level <= 3; }
constexpr bool LevelHasLinkNameSlots(int level) { return level <= 2; }
// From level 4 identifiers name indexes and columns (no ".ind" extension), and
// the header holds keys, checks, foreign keys and a record limit.
constexpr bool LevelHasNamedIndexes(int level) { return level >= 4; }
// From level 4 index nodes are numbered in 32 bits and hold long keys of up
// to 256 parts with a NULL mark per part, behind a long owner area.
constexpr bool LevelHasLargeIndexes(int level) { return level >= 4; }
// From level 4 Char, String and WideString columns may be NULL.
constexpr bool LevelHasNullableText(int level) { return level >= 4; }
// Level 5: a few fixed fields, then the definition as one enciphered stream;
// engine-language code stored beside SQL is marked with "@".
constexpr bool LevelHasDefinitionStream(int level) { return level == 5; }
constexpr bool LevelMarksEngineCode(int level) { return level >= 5; }

}  // namespace qlb

// Source texts and the code string each compiles to, written from the token
// table at the top of QlbCode.h (never copied from our own output). The
// literal tests check the lines they can emit today; the compiler,
// code-to-text and interpreter tests read the same table and add their lines.
//
// One case a line: source text, a tab, the code bytes in hex. "#" starts a
// comment line.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlb::test {

inline constexpr std::string_view kCodeFixtures = R"(# integer literals: 68 u8, 67 u16, 66 i64
0	44 00
200	44 C8
255	44 FF
256	43 00 01
300	43 2C 01
65535	43 FF FF
70000	42 70 11 01 00 00 00 00 00
# Real literal: 64 f64 (1.5 = 0x3FF8000000000000)
1.5	40 00 00 00 00 00 00 F8 3F
# String literal: 65, u16 count, UTF-16 units
'abc'	41 03 00 61 00 62 00 63 00
''	41 00 00
# Date literal: 95, packed date 2000 shl 9 or 2 shl 5 or 1
1.2.2000	5F 41 A0 0F 00
# Time literal: 94, i64 ticks of 10:30 (37,800,000 ms x 10,000)
10:30	5E 00 44 8E 02 58 00 00 00
# DateTime literal: 96, packed date, ms of the day
1.2.2000_10:30	60 41 A0 0F 00 40 C8 40 02
# "today" of the variable store: DateStr ( Today )
DateStr(Today)	C8 05 28 CF 21 29
# operators are their own code bytes: "+" 43, "<>" "><" "#" 131, ">=" 132
1 + 2	44 01 2B 44 02
1 <> 2	44 01 83 44 02
1 >< 2	44 01 83 44 02
1 # 2	44 01 83 44 02
3 >= 2	44 03 84 44 02
# "^" and a letter: String literal of the one unit (letter and 31), ^M = 13
^M	41 01 00 0D 00
# ".." starts a comment, also right after a number
5..note	44 05
)";

// The character-level compiler's own forms (Compile of the whole source).
inline constexpr std::string_view kCompilerFixtures = R"(# "?" is 135 between its operands
1 ? 'A*'	44 01 87 41 02 00 41 00 2A 00
# Print widths: ":" 58 and the width; "L" 89, the width and "F" 70
:10	3A 44 0A
L 8F	59 44 08 46
R 12.	5A 44 0C 2E
# ":" without a width stays ":"
1 : 2	44 01 3A 44 02
# "[" elsewhere is copied and its contents compiled inline
[1]	5B 44 01 5D
# ":=" is 253; "<=" 129, ">" 133, "#" 131, "&" 44
1 := 2	44 01 FD 44 02
1 <= 2 & 3 > 2	44 01 81 44 02 2C 44 03 85 44 02
1 .. comment	44 01
# a literal written when the code must grow for it (the fuzzer's find)
'abcdefgh', 10:30	41 08 00 61 00 62 00 63 00 64 00 65 00 66 00 67 00 68 00 2C 5E 00 44 8E 02 58 00 00 00
)";

// The token-level grammar's forms (ParseBackslashLevel of the whole source).
inline constexpr std::string_view kGrammarFixtures = R"(# and, or: the operator, 252 and the u16 length of the right operand
1, 2 \ 3	44 01 2C FC 02 00 44 02 5C FC 02 00 44 03
1 and not 2	44 01 2C FC 03 00 7E 44 02
# From ... upto
1 from 1 upto 5	44 01 7F 44 01 81 44 05
# in: 138, 224, u32 length, the list
1 in [1, 2]	44 01 8A E0 05 00 00 00 44 01 2C 44 02
# a substring after a primary
'abc'[2, 1]	41 03 00 61 00 62 00 63 00 5B 44 02 2C 44 01 5D
# Mod of category 0 between factors; a sign before a factor
-7 mod 2	2D 44 07 99 44 02
)";

// Forms that need the catalogue's names resolved (the built-in statements;
// "in" of the character-level compiler): grammar lines, then "=" lines for
// the character-level compiler.
inline constexpr std::string_view kGrammarNameFixtures = R"(# Choice: 213, the table (count 3; 1-based starts 4 and 10, end 15), the
# argument code, a 0 byte
Choice(1, 'a', 'b')	D5 03 00 04 00 0A 00 0F 00 44 01 2C 41 01 00 61 00 2C 41 01 00 62 00 00
# Sel: 216, the relation set (none), the condition without its parentheses
Sel(1 > 0)	D8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 44 01 85 44 00
# Default: 223 and two 0 bytes
Default	DF 00 00
# "[" after "in" is one 224 block: u32 length 5, then 1 "," 2
=1 in [1, 2]	44 01 8A E0 05 00 00 00 44 01 2C 44 02
)";

struct TCodeFixture {
  std::string Source;
  std::string Code;
};

inline std::vector<TCodeFixture> CodeFixtures(std::string_view table = kCodeFixtures) {
  std::vector<TCodeFixture> fixtures;
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) throw std::invalid_argument("code fixture without tab: " + line);
    TCodeFixture fixture{line.substr(0, tab), {}};
    std::istringstream hex(line.substr(tab + 1));
    std::string byte;
    while (hex >> byte)
      fixture.Code.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    fixtures.push_back(std::move(fixture));
  }
  return fixtures;
}

} // namespace qlb::test

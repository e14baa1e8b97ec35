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

struct TCodeFixture {
  std::string Source;
  std::string Code;
};

inline std::vector<TCodeFixture> CodeFixtures() {
  std::vector<TCodeFixture> fixtures;
  std::istringstream lines{std::string(kCodeFixtures)};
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

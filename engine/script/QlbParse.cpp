/*
 * Turns the text of the engine language into tokens and finds the end of bracketed stretches of
 * text. StartScan takes a copy of the source, resets the output and reads the first token; after
 * that each NextToken call starts at Position, leaves the token in TokenKind, TokenText and
 * TokenStart, and moves Position past it. The quoted-string reader and the bracket matchers work
 * on a text and position handed in by the caller, and share only ErrorDetail with the scanner.
 * Offsets are 1-based throughout, so one past the last character is size + 1.
 */
#include "script/QlbParse.h"

#include <array>
#include <cassert>
#include <cstddef>

#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"

namespace qlb {

namespace {

// Accepts characters without checking their order, so "12:30" and "1_000" each come out as one
// number token; judging the form is left to whoever reads the token.
bool IsNumberChar(char16_t c) {
  return IsCoderDigit(c) || c == u'.' || c == u':' || c == u'_';
}

struct TKeyword {
  std::u16string_view Name;
  uint8_t Kind;
};

constexpr std::array<TKeyword, 18> kKeywords{{
    {u"and", kCodeAnd},          {u"und", kCodeAnd},
    {u"or", kCodeOr},            {u"oder", kCodeOr},
    {u"not", kCodeNot},          {u"nicht", kCodeNot},
    {u"von", kCodeFrom},         {u"from", kCodeFrom},
    {u"bis", kCodeLessEqual},    {u"upto", kCodeLessEqual},
    {u"hat", kCodeHas},          {u"enth\u00E4lt", kCodeHas},
    {u"has", kCodeHas},          {u"wie", kCodeLike},
    {u"like", kCodeLike},        {u"\u00E4hnlich", kCodeSimilar},
    {u"similar", kCodeSimilar},  {u"in", kCodeIn},
}};

// The comparison folds case, so "AND" and "and" give the same kind. Only bare names come through
// here: a name after "$" or in braces stays a name even when it is spelled like a keyword.
uint8_t KeywordKind(std::u16string_view name) {
  for (const TKeyword& keyword : kKeywords)
    if (CompareWideFolded(name, keyword.Name) == 0) return keyword.Kind;
  return ckIdentifier;
}

// Guards the reads through At, which does no check of its own. Position 0 and negative positions
// count as outside, and the sign is tested before the cast to an unsigned size.
template <typename Char> bool Inside(std::basic_string_view<Char> text, int32_t position) {
  return position >= 1 && static_cast<size_t>(position) <= text.size();
}

template <typename Char> char16_t At(std::basic_string_view<Char> text, int32_t position) {
  if constexpr (sizeof(Char) == 1) {
    // Widening through unsigned char keeps a byte such as 0xE4 at 0x00E4; a signed char would be
    // sign-extended to 0xFFE4.
    return static_cast<unsigned char>(text[static_cast<size_t>(position) - 1]);
  } else {
    return text[static_cast<size_t>(position) - 1];
  }
}

}  // namespace

bool IsCoderBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsCoderDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsCoderNameStart(char16_t upper) {
  return (upper >= u'A' && upper <= u'Z') || upper == u'\u00C4' || upper == u'\u00D6' || upper == u'\u00DC';
}

TQlbResult TQlbCoderBase::Fail(TQlbResult error, std::u16string detail) {
  ErrorDetail = std::move(detail);
  TokenKind = ckEnd;
  return error;
}

TQlbResult TQlbCoderBase::StartScan(uint16_t currentRelation, std::u16string_view source,
                                    int32_t startPosition) {
  // ErrorDetail is not cleared here, so its content means something only after a call that
  // returned an error.
  Source.assign(source);
  Position = startPosition;
  Code.clear();
  UsedRelations = {};
  CurrentRelation = currentRelation;
  return NextToken();
}

void TQlbCoderBase::ReadIdentifier() {
  // Blanks are skipped for the "$" case, where "$ Name" reads as "Name"; a bare name starts at its
  // first letter, so the loop does nothing there.
  const std::u16string_view source = Source;
  while (Inside(source, Position) && (At(source, Position) == u' ' || At(source, Position) == u'\t'))
    ++Position;
  while (Inside(source, Position) && IsIdentCharWide(At(source, Position)))
    TokenText += At(source, Position++);
}

void TQlbCoderBase::ReadNumber() {
  const std::u16string_view source = Source;
  while (Inside(source, Position) && IsNumberChar(At(source, Position))) {
    // ".." starts a comment even right after a number.
    if (At(source, Position) == u'.' && Inside(source, Position + 1) && At(source, Position + 1) == u'.')
      break;
    TokenText += At(source, Position++);
  }
  // A single trailing dot is handed back: "12.x" gives the number "12" and then "." as a member
  // token. TokenText cannot be empty here, because the caller has already seen a digit at
  // Position.
  if (TokenText.back() == u'.') {
    TokenText.pop_back();
    --Position;
  }
}

TQlbResult TQlbCoderBase::NextToken() {
  const std::u16string_view source = Source;
  TokenText.clear();
  while (Inside(source, Position) && IsCoderBlank(At(source, Position)))
    ++Position;
  // Set after the blanks are skipped, so it points at the token's first character, or past the end
  // when nothing is left.
  TokenStart = Position;
  if (!Inside(source, Position)) {
    TokenKind = ckEnd;
    return 0;
  }
  const char16_t original = At(source, Position);
  const char16_t c = (original >= u'a' && original <= u'z') ? static_cast<char16_t>(original - 32) : original;
  const char16_t next = Inside(source, Position + 1) ? At(source, Position + 1) : u'\0';

  auto single = [&](uint8_t kind) -> TQlbResult {
    TokenKind = kind;
    TokenText.assign(1, original);
    ++Position;
    return 0;
  };
  auto pair = [&](uint8_t kind) -> TQlbResult {
    TokenKind = kind;
    TokenText.assign(source.substr(static_cast<size_t>(Position) - 1, 2));
    Position += 2;
    return 0;
  };

  switch (c) {
    case u'=': return single(kCodeEqual);
    case u'!': case u')': case u'*': case u'+': case u',': case u'-': case u'/':
    case u';': case u'\\': case u']': case u'_': case u'}': case u'~':
      return single(static_cast<uint8_t>(c));
    case u'#': return single(kCodeNotEqual);
    case u'&': return single(kCodeAnd);
    case u'(': return single(kCodeOpenParen);
    case u'[': return single(kCodeOpenBracket);
    case u'|': return single(kCodeHas);
    case u'?': return single(kCodeLike);
    case u'@': return single(kCodeAtName);
    case u'"': case u'\'': {
      const TQlbResult result = ReadQuotedString(source, Position, TokenText);
      if (result != 0) {
        // ReadQuotedString has already filled ErrorDetail, so only the kind needs resetting.
        TokenKind = ckEnd;
        return result;
      }
      TokenKind = ckString;
      return 0;
    }
    case u'$':
      ++Position;
      ReadIdentifier();
      TokenKind = ckQuotedName;
      return 0;
    case u'{':
      ++Position;
      // The first "}" ends the name; there is no escape for it, and blanks inside the braces are
      // kept.
      while (Inside(source, Position) && At(source, Position) != u'}')
        TokenText += At(source, Position++);
      if (!Inside(source, Position)) return Fail(-kMsgTokenNotAllowed, u"<end of file>");
      ++Position;
      TokenKind = ckQuotedName;
      return 0;
    case u'.':
      if (next == u'.') {
        // Moving past the end drops the whole rest of the source, not just the current line, and
        // makes every further call report the end again.
        Position = static_cast<int32_t>(source.size()) + 1;
        TokenKind = ckEnd;
        return 0;
      }
      return single(kCodeMember);
    case u':':
      return next == u'=' ? pair(kCodeAssign) : single(kCodeColon);
    case u'<':
      if (next == u'=') return pair(kCodeLessEqual);
      if (next == u'>') return pair(kCodeNotEqual);
      return single(kCodeLess);
    case u'>':
      if (next == u'=') return pair(kCodeGreaterEqual);
      if (next == u'<') return pair(kCodeNotEqual);
      return single(kCodeGreater);
    case u'^':
      if (!Inside(source, Position + 1)) return Fail(-kMsgTokenNotAllowed, u"^");
      // Keeping the low five bits gives the control character in either case: "M" is 77 and "m" is
      // 109, and both become 13, a carriage return.
      TokenText.assign(1, static_cast<char16_t>(next & 31));
      Position += 2;
      TokenKind = ckString;
      return 0;
    default:
      break;
  }
  // A number has to begin with a digit, so ".5" scans as the member token followed by the number
  // "5".
  if (IsCoderDigit(c)) {
    ReadNumber();
    TokenKind = ckNumber;
    return 0;
  }
  if (IsCoderNameStart(c)) {
    ReadIdentifier();
    TokenKind = KeywordKind(TokenText);
    return 0;
  }
  // Position stays on the refused character, so calling again without moving it fails the same
  // way.
  return Fail(-kMsgTokenNotAllowed, std::u16string(1, original));
}

TQlbResult TQlbCoderBase::ReadQuotedString(std::u16string_view source, int32_t& position,
                                           std::u16string& text) {
  assert(Inside(source, position));
  text.clear();
  // Kept because position has run past the end by the time a missing closing quote is noticed, and
  // the detail starts at the opening one.
  const int32_t opening = position;
  const char16_t quote = At(source, position);
  ++position;
  while (Inside(source, position)) {
    const char16_t c = At(source, position++);
    if (c != quote) {
      text += c;
      continue;
    }
    // A quote not followed by its twin closes the literal, so 'a''b' yields a'b. The other kind of
    // quote is ordinary text inside.
    if (!Inside(source, position) || At(source, position) != quote) return 0;
    text += quote;
    ++position;
  }
  ErrorDetail.assign(source.substr(static_cast<size_t>(opening) - 1));
  return -kMsgExpressionNotComplete;
}

// The expected closers form a stack. For "(a[b)" it holds ")" and "]" when the final ")" is met,
// so the result is the error with detail "]" and position left on that ")". The loop tests depth
// at its end, because depth is still 0 before the opening bracket is read.
template <typename Char>
TQlbResult TQlbCoderBase::MatchBracketsT(std::basic_string_view<Char> source, int32_t& position) {
  // Only brackets take a place on the stack: a quote is matched on the spot.
  std::array<char16_t, kMaxBracketDepth> expected{};
  size_t depth = 0;
  do {
    if (!Inside(source, position)) {
      ErrorDetail.clear();
      if (depth > 0) ErrorDetail.assign(1, expected[depth - 1]);
      return kMsgExpressionNotComplete;
    }
    const char16_t c = At(source, position);
    switch (c) {
      case u'(': case u'[': case u'{':
        // Checked before the write, so 100 open brackets fit and the 101st is refused.
        if (depth == expected.size()) {
          ErrorDetail.clear();
          return kMsgExpressionTooLong;
        }
        expected[depth++] = c == u'(' ? u')' : c == u'[' ? u']' : u'}';
        ++position;
        break;
      case u')': case u']': case u'}':
        if (depth == 0 || expected[depth - 1] != c) {
          ErrorDetail.assign(1, depth > 0 ? expected[depth - 1] : c);
          return kMsgExpressionNotComplete;
        }
        --depth;
        ++position;
        break;
      case u'"': case u'\'': {
        int32_t closing = position + 1;
        // Doubled quotes need no special case: 'a''b' is passed over as two adjacent literals,
        // ending at the same place.
        while (Inside(source, closing) && At(source, closing) != c)
          ++closing;
        if (!Inside(source, closing)) {
          position = closing;
          ErrorDetail.assign(1, c);
          return kMsgExpressionNotComplete;
        }
        position = closing + 1;
        break;
      }
      case u'^':
        // The character after "^" is skipped unseen, so "^(" opens nothing. A "^" at the very end
        // moves one place only, and the next round reports the unclosed bracket.
        position += Inside(source, position + 1) ? 2 : 1;
        break;
      default:
        ++position;
        break;
    }
  } while (depth > 0);
  return 0;
}

TQlbResult TQlbCoderBase::MatchBrackets(std::string_view source, int32_t& position) {
  return MatchBracketsT(source, position);
}

TQlbResult TQlbCoderBase::MatchBracketsWide(std::u16string_view source, int32_t& position) {
  return MatchBracketsT(source, position);
}

}  // namespace qlb

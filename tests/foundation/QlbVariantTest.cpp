/*
 * Checks the tagged variant record and its integer list: setters fill the tag, payload, word,
 * text, list and interface, and then copies, readers and the value buffer are compared with
 * results worked out by hand. Many tests run several setters on one record, so a member left over
 * from the earlier value shows up, and the order of those calls is part of the check. Small
 * helpers build list and real records, and the buffer helper presets its outputs so that untouched
 * ones can be told from written ones. GUID comparison and text, and the memory and stack helpers,
 * are tested at the end.
 */
#include "foundation/QlbVariant.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

// An object with no behaviour of its own: the tests need just a pointer that is not null, to
// follow who holds it.
class FakeAutomationObject : public IQlbAutomationObject {};

// Walks the chain from Head and ignores Count, so a chain and a counter that disagree are noticed
// when a test checks both.
std::vector<int32_t> Values(const TQlbIntList& list) {
  std::vector<int32_t> out;
  for (const TQlbIntNode* n = list.Head.get(); n; n = n->Next.get()) out.push_back(n->Value);
  return out;
}

// Sets the tag by hand and appends through IntListAdd, where a result of 0 means the value was
// added.
TQlbVariant ListOf(std::initializer_list<int32_t> values) {
  TQlbVariant v;
  v.Tag = etIntegerList;
  for (int32_t x : values) EXPECT_EQ(IntListAdd(v.IntList, x), 0);
  return v;
}

// Passes the bits of the double as the raw payload, so 1.5 is stored as 0x3FF8000000000000 and
// PayloadDouble reads it back unchanged.
TQlbVariant Real(double d) {
  TQlbVariant v;
  QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(d));
  return v;
}

// ---------------------------------------------------------------------------
// Integer list

TEST(IntList, AddClearAndCopy) {
  TQlbIntList list;
  EXPECT_EQ(IntListAdd(list, 3), 0);
  EXPECT_EQ(IntListAdd(list, -1), 0);
  EXPECT_EQ(IntListAdd(list, 7), 0);
  EXPECT_EQ(list.Count, 3);
  EXPECT_EQ(Values(list), (std::vector<int32_t>{3, -1, 7}));
  EXPECT_EQ(list.Tail->Value, 7);
  TQlbIntList copy;
  // The 99 is there to be lost: a copy replaces what the target held and does not append to it.
  IntListAdd(copy, 99);
  IntListCopy(list, copy);
  EXPECT_EQ(Values(copy), Values(list));
  // Clearing the source must leave the copy's nodes alive, which holds only if the two lists share
  // none.
  IntListClear(list);
  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(list.Head, nullptr);
  // Tail has to be reset along with Head, or the next add would link behind a released node.
  EXPECT_EQ(list.Tail, nullptr);
  EXPECT_EQ(Values(copy), (std::vector<int32_t>{3, -1, 7}));
  IntListAdd(list, 5);  // usable again after clearing
  EXPECT_EQ(Values(list), (std::vector<int32_t>{5}));
}

TEST(IntList, LongListsAreReleasedWithoutDeepRecursion) {
  TQlbIntList list;
  // Each node owns the next one, so plain member destruction would nest one call per node; 200000
  // nodes make such nesting likely to exhaust the stack.
  for (int i = 0; i < 200000; ++i) IntListAdd(list, i);
  TQlbIntList moved(std::move(list));
  EXPECT_EQ(moved.Count, 200000);
  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(IntListAdd(list, 1), 0);  // a moved-from list starts afresh
  EXPECT_EQ(Values(list), (std::vector<int32_t>{1}));
}

// ---------------------------------------------------------------------------
// Setters

TEST(VariantSetters, ScalarValues) {
  TQlbVariant v;
  QlbVarSetInteger(v, false, -42);
  EXPECT_EQ(v.Tag, etInteger);
  EXPECT_EQ(v.PayloadInt64(), -42);
  v = Real(2.5);
  EXPECT_EQ(v.Tag, etReal);
  EXPECT_EQ(v.PayloadDouble(), 2.5);
  QlbVarSetString(v, u"Gr\u00FC\u00DFe", false);
  EXPECT_EQ(v.Tag, etString);
  EXPECT_EQ(v.Text, u"Gr\u00FC\u00DFe");
  // The record still holds the string here, so the empty Text below shows that the time setter
  // drops it.
  QlbVarSetTime(v, 123);
  EXPECT_EQ(v.Tag, etTime);
  EXPECT_TRUE(v.Text.empty());
  QlbVarSetTime(v, 456);
  EXPECT_EQ(v.PayloadInt64(), 456);
  QlbVarSetDate(v, 739252);
  EXPECT_EQ(v.Tag, etDate);
  EXPECT_EQ(v.PayloadInt64(), 739252);
  // The two halves are stored apart: the packed date goes to Word, the milliseconds of the day to
  // the low 32 bits of the payload. 36900000 ms is 10:15:00.
  QlbVarSetDateTime(v, TQlbTimeStamp{PackDate(2024, 5, 1), 36900000});
  EXPECT_EQ(v.Tag, etDateTime);
  EXPECT_EQ(v.Word, static_cast<uint32_t>(PackDate(2024, 5, 1)));
  EXPECT_EQ(v.PayloadLow32(), 36900000);
  QlbVarSetObject(v, 1005, 77, false);
  EXPECT_EQ(v.Tag, 1005);
  EXPECT_EQ(v.Word, 77u);
  // Both etObject and tags such as 1005 count as object types, while 999, just below 1000, does
  // not.
  EXPECT_TRUE(IsObjectType(v.Tag));
  EXPECT_TRUE(IsObjectType(etObject));
  EXPECT_FALSE(IsObjectType(etOleObject));
  EXPECT_FALSE(IsObjectType(999));
}

TEST(VariantSetters, NullFlagGivesNothing) {
  TQlbVariant v;
  QlbVarSetString(v, u"x", false);
  // The null flag wins over the value: the 5 is ignored, and the text of the string set before is
  // dropped as well.
  QlbVarSetInteger(v, true, 5);
  EXPECT_TRUE(QlbVarIsNull(v));
  EXPECT_TRUE(v.Text.empty());
  QlbVarSetString(v, u"x", true);
  EXPECT_EQ(v.Tag, etNothing);
  QlbVarSetRaw(v, true, etReal, 0);
  EXPECT_EQ(v.Tag, etNothing);
  QlbVarSetObject(v, etObject, 1, true);
  EXPECT_EQ(v.Tag, etNothing);
  // With the flag set the object passed in is not kept, so Interface must be null afterwards.
  QlbVarSetOleObject(v, std::make_shared<FakeAutomationObject>(), true);
  EXPECT_EQ(v.Tag, etNothing);
  EXPECT_EQ(v.Interface, nullptr);
  QlbVarSetBytes(v, "ab", 2, true);
  EXPECT_EQ(v.Tag, etNothing);
  QlbVarSetPrefixedBytes(v, u"ab", 0, true, 4);
  EXPECT_EQ(v.Tag, etNothing);
  QlbVarSetInteger(v, false, 1);
  QlbVarSetNull(v);
  EXPECT_EQ(v.Tag, etNothing);
  // Setting null also wipes the payload, which held 1 until then.
  EXPECT_EQ(v.PayloadInt64(), 0);
}

TEST(VariantSetters, BytesArePackedTwoToAUnit) {
  TQlbVariant v;
  const uint8_t three[] = {0x01, 0x02, 0x03};
  QlbVarSetBytes(v, three, 3, false);
  EXPECT_EQ(v.Tag, etBytes);
  // The payload holds the length in bytes. Text alone could not tell three bytes from four, since
  // both take two units.
  EXPECT_EQ(v.PayloadInt64(), 3);
  ASSERT_EQ(v.Text.size(), 2u);
  // The first byte goes to the low half of the unit: 0x01 and 0x02 give 0x0201. An odd last byte
  // gets a zero high half, so 0x03 gives 0x0003.
  EXPECT_EQ(v.Text[0], 0x0201);
  EXPECT_EQ(v.Text[1], 0x0003);
  const uint8_t four[] = {0xFF, 0x00, 0x10, 0x20};
  QlbVarSetBytes(v, four, 4, false);
  EXPECT_EQ(v.Text, (std::u16string{0x00FF, 0x2010}));
  // A null pointer is accepted with length 0 and gives an empty byte value, which is not the same
  // as null.
  QlbVarSetBytes(v, nullptr, 0, false);
  EXPECT_EQ(v.Tag, etBytes);
  EXPECT_TRUE(v.Text.empty());
  // A list record gives up its list for the bytes.
  TQlbVariant list = ListOf({1, 2});
  QlbVarSetBytes(list, three, 3, false);
  EXPECT_EQ(list.IntList.Count, 0);
}

TEST(VariantSetters, PrefixedBytes) {
  TQlbVariant v;
  // The prefix takes one unit of its own in front and counts as two bytes, so 4 bytes of data give
  // a length of 6.
  QlbVarSetPrefixedBytes(v, u"\u0201\u0403", 0, false, 4);
  EXPECT_EQ(v.Tag, etBytes);
  EXPECT_EQ(v.PayloadInt64(), 6);
  EXPECT_EQ(v.Text, (std::u16string{0x0000, 0x0201, 0x0403}));
  // Three data bytes end in the middle of the second unit: 0x0403 keeps its low byte and becomes
  // 0x0003, and the length is 2 + 3 = 5.
  QlbVarSetPrefixedBytes(v, u"\u0201\u0403", 12, false, 3);  // blob kind 6 x 2
  EXPECT_EQ(v.PayloadInt64(), 5);
  EXPECT_EQ(v.Text, (std::u16string{12, 0x0201, 0x0003}));
  // The text has two units, so the 100 bytes asked for are cut to 4, and the length is 2 + 4 = 6.
  QlbVarSetPrefixedBytes(v, u"ab", 0, false, 100);  // never beyond the text
  EXPECT_EQ(v.PayloadInt64(), 6);
  EXPECT_EQ(v.Text.size(), 3u);
}

TEST(VariantSetters, DefaultsByTag) {
  struct Case { TEasyType tag; TEasyType resultTag; };
  // Tags mostly keep themselves with a zero value; the exception is etAny, whose default is an
  // integer 0.
  const Case cases[] = {
      {etEmpty, etEmpty},     {etInteger, etInteger}, {etReal, etReal},       {etString, etString},
      {etTime, etTime},       {etDate, etDate},       {etDateTime, etDateTime}, {etObject, etObject},
      {etOleObject, etOleObject}, {etBytes, etBytes}, {etAny, etInteger},    {etNothing, etNothing},
      {1000, 1000},           {4711, 4711},
  };
  for (const Case& c : cases) {
    TQlbVariant v;
    // Starts from a string so that the checks below prove the old text is cleared, not merely
    // absent.
    QlbVarSetString(v, u"old", false);
    QlbVarSetDefault(v, c.tag);
    EXPECT_EQ(v.Tag, c.resultTag) << c.tag;
    EXPECT_EQ(v.PayloadInt64(), 0) << c.tag;
    EXPECT_EQ(v.Word, 0u) << c.tag;
    EXPECT_TRUE(v.Text.empty()) << c.tag;
    EXPECT_EQ(v.Interface, nullptr) << c.tag;
  }
  // For these tags there is no default, and the call leaves the record as it was, tag and text
  // included.
  for (TEasyType unchanged : {TEasyType{etBit}, TEasyType{etIntegerList}, TEasyType{500}}) {
    TQlbVariant v;
    QlbVarSetString(v, u"kept", false);
    QlbVarSetDefault(v, unchanged);
    EXPECT_EQ(v.Tag, etString) << unchanged;
    EXPECT_EQ(v.Text, u"kept") << unchanged;
  }
}

TEST(VariantSetters, InitAndClear) {
  TQlbVariant v = ListOf({1, 2, 3});
  QlbVarClear(v);
  EXPECT_TRUE(QlbVarIsEmpty(v));
  EXPECT_EQ(v.IntList.Count, 0);
  QlbVarSetString(v, u"x", false);
  QlbVarDone(v);
  EXPECT_TRUE(QlbVarIsEmpty(v));
  EXPECT_TRUE(v.Text.empty());
  QlbVarSetInteger(v, false, 3);
  QlbVarInit(v);
  EXPECT_EQ(v.Tag, etEmpty);
}

// ---------------------------------------------------------------------------
// Assignment and copies

TEST(VariantAssign, IntegerListIsCopiedNodeByNode) {
  TQlbVariant source = ListOf({10, 20, 30});
  TQlbVariant copy;
  QlbVarAssign(copy, source);
  EXPECT_EQ(copy.Tag, etIntegerList);
  EXPECT_EQ(copy.IntList.Count, 3);
  // Different head nodes mean the list was duplicated, so clearing the source below cannot touch
  // the copy.
  EXPECT_NE(copy.IntList.Head.get(), source.IntList.Head.get());
  QlbVarClear(source);
  EXPECT_EQ(Values(copy.IntList), (std::vector<int32_t>{10, 20, 30}));
}

TEST(VariantAssign, EveryTag) {
  auto object = std::make_shared<FakeAutomationObject>();
  std::vector<TQlbVariant> sources(12);
  QlbVarSetInteger(sources[0], false, 7);
  sources[1] = Real(-1.25);
  QlbVarSetString(sources[2], u"text", false);
  QlbVarSetTime(sources[3], 99);
  QlbVarSetDate(sources[4], 12345);
  QlbVarSetDateTime(sources[5], TQlbTimeStamp{PackDate(2000, 1, 2), 3});
  QlbVarSetOleObject(sources[6], object, false);
  const uint8_t bytes[] = {1, 2, 3};
  QlbVarSetBytes(sources[7], bytes, 3, false);
  QlbVarSetNull(sources[8]);
  QlbVarSetObject(sources[9], 1001, 5, false);
  sources[10].Tag = etAny;
  QlbVarSetObject(sources[11], etObject, 8, false);
  for (const TQlbVariant& s : sources) {
    TQlbVariant d;
    // The target starts with a text of its own; for sources without text, the comparison of Text
    // fails if the assignment leaves it behind.
    QlbVarSetString(d, u"stale", false);
    QlbVarAssign(d, s);
    EXPECT_EQ(d.Tag, s.Tag);
    EXPECT_EQ(d.Payload, s.Payload) << s.Tag;
    EXPECT_EQ(d.Word, s.Word) << s.Tag;
    EXPECT_EQ(d.Text, s.Text) << s.Tag;
    EXPECT_EQ(d.Interface, s.Interface) << s.Tag;
  }
  EXPECT_EQ(object.use_count(), 2);  // the source's reference; the copies are gone
  TQlbVariant bit;
  bit.Tag = etBit;
  TQlbVariant d;
  QlbVarSetInteger(d, false, 1);
  // A bit value is not copied: the target loses its integer and ends up empty instead of keeping
  // the old value.
  QlbVarAssign(d, bit);
  EXPECT_TRUE(QlbVarIsEmpty(d));
  // Assigning a record to itself must not clear it before reading from it.
  QlbVarAssign(sources[2], sources[2]);
  EXPECT_EQ(sources[2].Text, u"text");
}

TEST(VariantAssign, CopiesAreDeepAndMovesEmptyTheSource) {
  TQlbVariant a = ListOf({1, 2});
  TQlbVariant b(a);
  // Added to the source after the copy was made, so b stays at two values while c, moved from a
  // below, gets three.
  IntListAdd(a.IntList, 3);
  EXPECT_EQ(b.IntList.Count, 2);
  TQlbVariant c(std::move(a));
  EXPECT_EQ(c.IntList.Count, 3);
  // The moved-from record is a proper empty value, tag and list alike, and not just some valid
  // state.
  EXPECT_TRUE(QlbVarIsEmpty(a));
  EXPECT_EQ(a.IntList.Count, 0);
  b = c;
  EXPECT_EQ(Values(b.IntList), (std::vector<int32_t>{1, 2, 3}));
  TQlbVariant s;
  QlbVarSetString(s, u"abc", false);
  // The target holds a list at this point; taking over the string must also release that list.
  c = std::move(s);
  EXPECT_EQ(c.Tag, etString);
  EXPECT_EQ(c.Text, u"abc");
  EXPECT_EQ(c.IntList.Count, 0);
  EXPECT_TRUE(QlbVarIsEmpty(s));
}

// ---------------------------------------------------------------------------
// Readers

TEST(VariantReaders, FloatAndNegate) {
  TQlbVariant v;
  QlbVarSetInteger(v, false, 5);
  EXPECT_EQ(QlbVarAsFloat(v), 5.0);
  EXPECT_TRUE(QlbVarNegate(v));
  EXPECT_EQ(v.PayloadInt64(), -5);
  // The positive counterpart 2^63 does not fit in 64 signed bits, so the negation wraps back to
  // the same value and still reports success.
  QlbVarSetInteger(v, false, INT64_MIN);
  EXPECT_TRUE(QlbVarNegate(v));
  EXPECT_EQ(v.PayloadInt64(), INT64_MIN);
  v = Real(1.5);
  EXPECT_TRUE(QlbVarNegate(v));
  EXPECT_EQ(QlbVarAsFloat(v), -1.5);
  QlbVarSetNull(v);
  // Negating null succeeds and leaves null, whereas a string is refused and keeps its text.
  EXPECT_TRUE(QlbVarNegate(v));
  EXPECT_TRUE(QlbVarIsNull(v));
  EXPECT_EQ(QlbVarAsFloat(v), 0.0);
  QlbVarSetString(v, u"5", false);
  EXPECT_FALSE(QlbVarNegate(v));
  EXPECT_EQ(v.Text, u"5");
  // Text is not parsed: the string "5" reads as 0.0, just as null does.
  EXPECT_EQ(QlbVarAsFloat(v), 0.0);
}

TEST(VariantReaders, TextByTag) {
  std::vector<std::pair<TQlbVariant, std::string>> cases;
  // Takes the record by value, so v can be set again for the next case without changing those
  // already stored.
  auto add = [&cases](TQlbVariant v, std::string text) { cases.emplace_back(std::move(v), std::move(text)); };
  TQlbVariant v;
  add(v, "");
  QlbVarSetInteger(v, false, -42);
  add(v, "-42");
  add(Real(3.14), "3.14");
  add(Real(1e20), "1E+20");
  QlbVarSetString(v, u"\u20AC 5 \u4E2D", false);
  add(v, "\x80 5 ?");  // through the code page, not the low byte
  // The 42 extra ticks are less than a millisecond (10000 ticks) and vanish from the text.
  QlbVarSetTime(v, MsToTicks(EncodeMsOfDay(12, 0, 0, 5)) + 42);
  add(v, "12:00:00.005");
  QlbVarSetDate(v, 739252);
  add(v, "01.01.2024");
  QlbVarSetDateTime(v, TQlbTimeStamp{PackDate(2024, 5, 1), 36900000});
  add(v, "01.05.2024_10:15:00.000");
  // An OLE value without an object reads "<Null>" with a capital N, unlike the "<null>" of a null
  // record below.
  QlbVarSetOleObject(v, nullptr, false);
  add(v, "<Null>");
  QlbVarSetOleObject(v, std::make_shared<FakeAutomationObject>(), false);
  add(v, "<OleObject>");
  QlbVarSetNull(v);
  add(v, "<null>");
  QlbVarSetObject(v, etObject, 42, false);
  add(v, "42");
  QlbVarSetObject(v, 1005, 7, false);
  add(v, "7");
  for (const auto& [value, text] : cases) EXPECT_EQ(QlbVarToText(value), text) << value.Tag;
}

TEST(VariantReaders, TagsWithoutTextNeverShowAnEarlierText) {
  // Formats a real first, so that a result carried over from one call to the next would appear as
  // "1.5" in the list's text.
  std::string text = QlbVarToText(Real(1.5));
  ASSERT_EQ(text, "1.5");
  TQlbVariant list = ListOf({1});
  text = QlbVarToText(list);
  EXPECT_EQ(text, "");
  TQlbVariant bytes;
  QlbVarSetBytes(bytes, "ab", 2, false);
  EXPECT_EQ(QlbVarToText(bytes), "");
  TQlbVariant any;
  any.Tag = etAny;
  EXPECT_EQ(QlbVarToText(any), "");
  TQlbVariant bit;
  bit.Tag = etBit;
  EXPECT_EQ(QlbVarToText(bit), "");
}

TEST(VariantReaders, TimeStamps) {
  TQlbVariant v;
  // 432000000000 ticks at 10000 a millisecond are 43200000 ms, which is noon. A time alone has
  // date 0.
  QlbVarSetTime(v, 432'000'000'000);
  TQlbTimeStamp s = QlbVarToTimeStamp(v);
  EXPECT_EQ(s.Date, 0);
  EXPECT_EQ(s.Time, 43'200'000);
  // A date record holds a plain day number, which the reader turns into the packed form; its time
  // is 0.
  QlbVarSetDate(v, 739252);
  s = QlbVarToTimeStamp(v);
  EXPECT_EQ(s.Date, PackDate(2024, 1, 1));
  EXPECT_EQ(s.Time, 0);
  QlbVarSetDateTime(v, TQlbTimeStamp{PackDate(2024, 5, 1), 5});
  s = QlbVarToTimeStamp(v);
  EXPECT_EQ(s.Date, PackDate(2024, 5, 1));
  EXPECT_EQ(s.Time, 5);
  QlbVarSetInteger(v, false, 1);
  // Caught by hand because the message is checked too; FAIL covers the case where nothing is
  // thrown.
  try {
    QlbVarToTimeStamp(v);
    FAIL();
  } catch (const EvrException& e) {
    EXPECT_STREQ(e.what(), "Variant is not a date/time value");
  }
}

// ---------------------------------------------------------------------------
// Value buffer (byte fixtures)

struct BufferResult {
  bool written;
  uint16_t kind;
  bool isNull;
  // Sized to the whole buffer, 512 bytes, so that the tests can also see what lies beyond the
  // value.
  std::array<uint8_t, kQlbValueBufferSize> bytes;
};

// Presets each output to a value the tests can recognise (kind 0xEEEE, null true, bytes 0xAA), so
// an output the call did not write still shows its preset.
BufferResult ToBuffer(const TQlbVariant& v) {
  BufferResult r{false, 0xEEEE, true, {}};
  r.bytes.fill(0xAA);
  r.written = QlbVarToBuffer(v, r.kind, r.bytes, r.isNull);
  return r;
}

void ExpectPrefix(const BufferResult& r, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  // The index has already moved on when the message is built, hence the i - 1.
  for (uint8_t b : prefix) EXPECT_EQ(r.bytes[i++], b) << "byte " << i - 1;
}

TEST(VariantBuffer, HandBuiltFixtures) {
  TQlbVariant v;
  BufferResult r = ToBuffer(v);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.kind, 0);
  EXPECT_FALSE(r.isNull);
  // An empty value zeroes the whole buffer, leaving none of the 0xAA filler. Null does the same
  // below and differs by its kind 255 and its null flag.
  EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), 0), 512);

  QlbVarSetNull(v);
  r = ToBuffer(v);
  EXPECT_EQ(r.kind, 255);
  EXPECT_TRUE(r.isNull);
  EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), 0), 512);

  QlbVarSetInteger(v, false, -2);  // signed 64-bit, little-endian
  r = ToBuffer(v);
  EXPECT_EQ(r.kind, 1);
  EXPECT_FALSE(r.isNull);
  // The closing 0xAA shows that an integer writes its 8 bytes and leaves the rest of the buffer
  // alone.
  ExpectPrefix(r, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA});

  r = ToBuffer(Real(1.5));  // IEEE double 0x3FF8000000000000
  EXPECT_EQ(r.kind, 2);
  ExpectPrefix(r, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0xAA});

  QlbVarSetString(v, u"A\u00E9\u20AC", false);  // count 3, then the units
  r = ToBuffer(v);
  EXPECT_EQ(r.kind, 3);
  ExpectPrefix(r, {0x03, 0x00, 0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0xAA});

  // The count takes 2 bytes and leaves 510, room for 255 units. Of the 300 units 255 remain, so
  // the count reads 0xFF, 0x00 and the last unit sits at bytes 510 and 511.
  QlbVarSetString(v, std::u16string(300, u'x'), false);
  r = ToBuffer(v);
  ExpectPrefix(r, {0xFF, 0x00, 'x', 0x00});  // cut to 255 units: count and units fill the buffer
  EXPECT_EQ(r.bytes[510], 'x');
  EXPECT_EQ(r.bytes[511], 0x00);
}

TEST(VariantBuffer, DateTimeKeepsItsDate) {
  TQlbVariant v;
  // Goes into the buffer as a real: day number 739252 for 1 January 2024 plus the part of the day,
  // here 0.5 for noon.
  QlbVarSetDateTime(v, TQlbTimeStamp{PackDate(2024, 1, 1), kMsPerDay / 2});
  BufferResult r = ToBuffer(v);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.kind, 2);
  double value;
  // Copied out bytewise, since a byte array must not be read through a pointer to double.
  std::memcpy(&value, r.bytes.data(), 8);
  EXPECT_EQ(value, 739252.5);
  const TQlbTimeStamp back = FloatToTimeStamp(value);
  EXPECT_EQ(back.Date, PackDate(2024, 1, 1));
  EXPECT_EQ(back.Time, kMsPerDay / 2);
}

TEST(VariantBuffer, TagsWithoutBufferFormWriteNothing) {
  TQlbVariant values[4];
  QlbVarSetTime(values[0], 1);
  QlbVarSetDate(values[1], 1);
  QlbVarSetObject(values[2], etObject, 1, false);
  values[3] = ListOf({1});
  // A refused value must leave the kind, the null flag and all 512 bytes at the presets of
  // ToBuffer.
  for (const TQlbVariant& v : values) {
    const BufferResult r = ToBuffer(v);
    EXPECT_FALSE(r.written) << v.Tag;
    EXPECT_EQ(r.kind, 0xEEEE) << v.Tag;
    EXPECT_TRUE(r.isNull) << v.Tag;
    EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), 0xAA), 512) << v.Tag;
  }
}

// ---------------------------------------------------------------------------
// GUIDs and resources

TEST(Guids, CompareFieldByField) {
  using Guid = std::array<uint8_t, 16>;
  const Guid zero{};
  // Builds a GUID that is zero except for the listed bytes, so each case shows which byte decides.
  auto with = [](std::initializer_list<std::pair<int, uint8_t>> bytes) {
    Guid g{};
    for (auto [i, b] : bytes) g[i] = b;
    return g;
  };
  struct Case { Guid a, b; int expected; };
  // Fields compare as little-endian numbers: byte 3 = 1 makes the first field 0x01000000, more
  // than 0xFF from byte 0, and byte 4 = 0xFF gives 0x00FF, less than the 0x0100 from byte 5 = 1.
  // The last six bytes are compared from byte 15 down to byte 10.
  const Case cases[] = {
      {zero, zero, 0},
      {with({{3, 1}}), with({{0, 0xFF}}), 1},          // the first field is little-endian
      {with({{4, 0xFF}}), with({{5, 1}}), -1},
      {with({{6, 2}}), with({{7, 1}}), -1},
      {with({{9, 1}}), with({{8, 0xFF}}), 1},          // bytes 8-9 as one little-endian number
      {with({{8, 1}}), with({{8, 2}}), -1},
      {with({{10, 9}}), with({{15, 1}}), -1},          // byte 15 before byte 10
      {with({{10, 9}}), with({{10, 1}}), 1},           // byte 10 decides when 11..15 agree
      {with({{0, 1}, {15, 9}}), with({{0, 2}}), -1},   // the first field before the tail
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareGuids(c.a, c.b), c.expected);
    // Swapping the arguments must flip the sign; equal GUIDs stay at 0.
    EXPECT_EQ(CompareGuids(c.b, c.a), -c.expected);
  }
}

TEST(Guids, TextForm) {
  std::array<uint8_t, 16> g;
  for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(i == 0 ? 0xAB : i);
  // The first three fields print with their bytes reversed, so AB 01 02 03 becomes 030201AB, and
  // bytes 8 to 15 print in stored order. Bytes 8 and 9 thus read 0809 here, although the
  // comparison takes them as a little-endian number.
  EXPECT_EQ(GuidToText(g), "{030201AB-0504-0706-0809-0A0B0C0D0E0F}");
  EXPECT_EQ(GuidToText(std::array<uint8_t, 16>{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guids, TextReadsBackAndRefusesOtherTexts) {
  TGuid g;
  // Lower-case hex digits are accepted; the text form writes them back in upper case.
  ASSERT_TRUE(TextToGuid(u"{030201ab-0504-0706-0809-0A0B0C0D0E0F}", g));
  EXPECT_EQ(GuidToText(g.Bytes), "{030201AB-0504-0706-0809-0A0B0C0D0E0F}");
  // One fault each: an empty text, missing braces, a G that is no hex digit, and a plus sign in
  // place of the first dash.
  for (const char16_t* bad : {u"", u"030201AB-0504-0706-0809-0A0B0C0D0E0F", u"{030201AB-0504-0706-0809-0A0B0C0D0E0G}",
                              u"{030201AB+0504-0706-0809-0A0B0C0D0E0F}"}) {
    EXPECT_FALSE(TextToGuid(bad, g)) << GuidToText(g.Bytes);
  }
}

TEST(Resources, ConstantsAndBlocks) {
  // A fixed figure, one below the largest signed 32-bit number, and not a measurement.
  EXPECT_EQ(FreeMemoryAvailable(), 2147483646);
  // The main thread's bounds are known: its room is measured, less the
  // reserve.
  EXPECT_GT(FreeStackAvailable(), 0);
  EXPECT_LT(FreeStackAvailable(), kStackRoomUnknown);
  std::unique_ptr<uint8_t[]> block;
  GetMemBlock(block, 64);
  ASSERT_NE(block, nullptr);
  // Writes the last of the 64 bytes, which the block must provide.
  block[63] = 1;
  FreeMemBlock(block);
  // Freeing also resets the caller's pointer, which is what makes the second call below harmless.
  EXPECT_EQ(block, nullptr);
  FreeMemBlock(block);  // an empty variable stays empty
  EXPECT_EQ(block, nullptr);
}

}  // namespace
}  // namespace qlb

/*
 * Drives the memo and blob block files through writes, frees, reads, reopening and deliberate
 * damage, and compares results, header counters and raw file bytes with values worked out by hand.
 * Both kinds keep a header in block 0 and chain the later blocks through a next word at offset 0;
 * a free list runs through the same words and ends at the number after the last block. The fixture
 * builds files over a file system in memory, which lets a test read the stored bytes, change one
 * word and open the file again. Stored bytes are inspected only after a Flush or Close, because
 * writes go through the page cache first. Memo failures are expected as -112 and blob failures as
 * -113.
 */
#include "tables/QlbBlobFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCodePages.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

using testing::MemoryFileSystemFake;

constexpr int32_t kOwner = 1;
constexpr int32_t kMemoBlock = TQlbMemoFile::kMemoBlockSize;

// Reads of the file at or beyond an offset fail, so that a tile not yet in
// the cache cannot be loaded.
class FailingFileSystem : public MemoryFileSystemFake {
 public:
  // The largest 64-bit offset stands for no failure at all, so the class acts like its base until
  // a test lowers the limit.
  int64_t FailReadsFrom = std::numeric_limits<int64_t>::max();
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override {
    // Only the starting offset counts: a read that begins below the limit succeeds even when it
    // runs past it.
    if (offset >= FailReadsFrom) return -1;
    return MemoryFileSystemFake::FileRead(handle, buffer, count, offset);
  }
};

// A file image: header and blocks laid out by hand.
class Image {
 public:
  // The image size is given apart from the block size because the stored file is rounded up to
  // whole cache blocks. Bytes that no call sets stay 0, so comparing a whole file also checks that
  // unused space was written as zeros.
  Image(int32_t blockSize, size_t bytes) : blockSize_(blockSize), bytes_(bytes, 0) {}
  // Three 32-bit words at offsets 0, 4 and 8. The block size written here may differ from the one
  // the image is laid out with, which the header tests use to store wrong sizes.
  void Header(int32_t firstFree, int32_t last, int32_t blockSize) {
    TvrMemory::PutInteger(bytes_.data(), 0, firstFree);
    TvrMemory::PutInteger(bytes_.data(), 4, last);
    TvrMemory::PutInteger(bytes_.data(), 8, blockSize);
  }
  // Block n: next word, then payload bytes from offset 4; the rest stays 0.
  void Block(int32_t n, int32_t next, std::string_view payload) {
    uint8_t* b = At(n);
    TvrMemory::PutInteger(b, 0, next);
    // Nothing checks the length, so the payload must fit in the block size less 4, for instance
    // 252 bytes in a memo block of 256.
    std::memcpy(b + 4, payload.data(), payload.size());
  }
  // Blob first block: next, length, data from offset 8.
  void BlobFirst(int32_t n, int32_t next, int32_t length, std::string_view data) {
    // The length word is the size of the whole value, while data is just the part in this block. A
    // value of 60 bytes in 32-byte blocks has length 60 and 24 bytes of data here; the rest goes
    // into later blocks through Block.
    uint8_t* b = At(n);
    TvrMemory::PutInteger(b, 0, next);
    TvrMemory::PutInteger(b, 4, length);
    std::memcpy(b + 8, data.data(), data.size());
  }
  // Covers the whole block, next word included, so it must be called once and after the block has
  // been filled: Block and BlobFirst write plain bytes.
  void Encipher(int32_t n, uint32_t key) { FastEncipher(At(n), static_cast<size_t>(blockSize_), key); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  // Block n starts at n times the block size, with the header as block 0. Widening n first keeps
  // the product from being worked out in 32 bits.
  uint8_t* At(int32_t n) { return bytes_.data() + static_cast<size_t>(n) * blockSize_; }
  int32_t blockSize_;
  std::vector<uint8_t> bytes_;
};

// Shared setup for the tests below. Files hold plain pointers to the page manager, the file system
// and the encryption, so these are members here and outlive the file objects, which are locals of
// each test.
class BlockFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<TQlbClientStorage> Storage(const std::u16string& name) {
    // The file system pointer is read at this moment, so a test that wants another one must change
    // fileSystem_ before it asks for a file.
    auto s = std::make_unique<TQlbClientStorage>(&pm_, kOwner, fileSystem_);
    s->SetStorageName(name);
    return s;
  }
  // Only sets up the object; nothing is created or opened yet. A test calls this for a file that
  // already exists and then OpenFile, and NewMemo for a new one.
  std::unique_ptr<TQlbMemoFile> Memo(TQlbEncryption* encryption = nullptr, int32_t level = 5,
                                     const std::u16string& name = u"T.mmo") {
    auto f = std::make_unique<TQlbMemoFile>(Storage(name));
    f->SetEncryption(encryption != nullptr ? encryption : &plain_);
    f->SetLevel(level);
    return f;
  }
  // A block size of 0 is fine for a file about to be opened, since the header supplies the size.
  // CreateFile refuses 0, so a new file needs a real one.
  std::unique_ptr<TQlbBlobFile> Blob(int32_t blockSize, TQlbEncryption* encryption = nullptr,
                                     const std::u16string& name = u"T.blb") {
    auto f = std::make_unique<TQlbBlobFile>(Storage(name));
    f->SetEncryption(encryption != nullptr ? encryption : &plain_);
    f->SetBlockSize(blockSize);
    f->SetLevel(5);
    return f;
  }
  std::unique_ptr<TQlbMemoFile> NewMemo(TQlbEncryption* encryption = nullptr, int32_t level = 5) {
    auto f = Memo(encryption, level);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(f->CreateFile(), 0);
    return f;
  }
  std::unique_ptr<TQlbBlobFile> NewBlob(int32_t blockSize, TQlbEncryption* encryption = nullptr) {
    auto f = Blob(blockSize, encryption);
    EXPECT_EQ(f->CreateFile(), 0);
    return f;
  }
  std::vector<uint8_t> Content(const std::string& name) { return memoryFs_.Content(name); }
  void Put(const std::string& name, const std::vector<uint8_t>& bytes) { memoryFs_.PutContent(name, bytes); }
  // Changes one stored 32-bit word of a closed file.
  void PokeInteger(const std::string& name, size_t offset, int32_t value) {
    auto bytes = Content(name);
    // Offsets count from the start of the file, so the next word of block n is at n times the
    // block size and a blob's length word 4 bytes further. The word must lie wholly inside the
    // stored bytes.
    TvrMemory::PutInteger(bytes.data(), offset, value);
    Put(name, bytes);
  }

  // The failing variant serves all tests, since it behaves as the ordinary fake until
  // FailReadsFrom is lowered.
  FailingFileSystem memoryFs_;
  TvrFileSystem* fileSystem_ = &memoryFs_;
  TQlbPageManager pm_;
  TQlbNoEncryption plain_;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A text of n characters that differ along the way, so that a block out of
// order shows.
std::string Pattern(size_t n) {
  std::string s(n, ' ');
  // The step of 7 gives A, H, O and so on, and the added i / 251 shifts the letters by one every
  // 251 characters, so stretches a block apart do not look alike. It yields capital letters only:
  // no line break or end byte, so stored and read lengths are equal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13 and so on.
  // Zero and 26 are among them, which a blob must keep although they would end a memo text.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// ---------------------------------------------------------------------------
// Byte fixtures

// Writes three texts, frees two of them (free list 1 -> 2 -> 3 -> 5) and
// writes a two-block text, which takes blocks 1 and 2 of the free list.
void WriteMemoSequence(TQlbMemoFile& f) {
  // The expected return values are block numbers, so the file must be new. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  ASSERT_EQ(f.WriteText(0, "Hello\r\nWorld"), 1);
  ASSERT_EQ(f.WriteText(0, Repeat('b', 300)), 2);  // blocks 2 and 3
  ASSERT_EQ(f.WriteText(0, "C"), 4);
  ASSERT_EQ(f.WriteText(2, ""), 0);  // block 3 -> 5 (the block after the last)
  ASSERT_EQ(f.FreeChain(1), 0);      // block 1 -> 2
  // 260 characters and the ending 0 need 261 bytes, that is 252 in block 1 and 9 in block 2. Block
  // 3 is left as the head of the free list.
  ASSERT_EQ(f.WriteText(0, Repeat('d', 260)), 1);
  f.Flush();
}

Image ExpectedMemoImage() {
  Image im(kMemoBlock, 8192);  // the cache stores whole 8 KiB blocks
  // First free 3, last block 4, block size 256. Freeing never lowers the last block number; it
  // only relinks blocks.
  im.Header(3, 4, 256);
  im.Block(1, 2, Repeat('d', 252));                          // full: next is the block taken after it
  // Block 2 held 252 letters b before. The zeros the image has after the ending 0 show that a
  // reused block is cleared behind its new text.
  im.Block(2, -1, Repeat('d', 8) + std::string(1, '\0'));    // end of the text
  // Freeing changes just the next word: the 48 letters left of the old 300 (300 - 252) and their
  // ending 0 are still there.
  im.Block(3, 5, Repeat('b', 48) + std::string(1, '\0'));    // free: old text, next free 5
  im.Block(4, -1, std::string("C") + std::string(1, '\0'));
  return im;
}

TEST_F(BlockFileTest, MemoFileAfterWritesAndFreesMatchesHandBuiltImage) {
  auto f = NewMemo();
  WriteMemoSequence(*f);
  EXPECT_EQ(f->FirstFree(), 3);
  EXPECT_EQ(f->LastBlock(), 4);
  f->Close();
  // Compares the complete 8 KiB, so a stray byte in a free block or past the last one fails the
  // test too.
  EXPECT_EQ(Content("T.mmo"), ExpectedMemoImage().Bytes());
}

TEST_F(BlockFileTest, EncipheredMemoFileKeepsHeaderPlainAndEnciphersEachBlock) {
  constexpr uint32_t kKey = 0x12345678;
  TQlbFastEncryption fast(kKey);
  auto f = NewMemo(&fast);
  WriteMemoSequence(*f);
  f->Close();
  Image im = ExpectedMemoImage();
  // Free block 3 is enciphered as well, since freeing rewrites its next word within an enciphered
  // block. The header and the space after block 4 stay as they are.
  for (int32_t n = 1; n <= 4; ++n) im.Encipher(n, kKey);
  EXPECT_EQ(Content("T.mmo"), im.Bytes());

  // A second object with the same key reads from the stored file. Block 1 covers a text that
  // continues in block 2, block 4 one that fits a single block.
  auto g = Memo(&fast);
  ASSERT_EQ(g->OpenFile(false, false), 0);
  std::string text;
  ASSERT_EQ(g->ReadValue(1, text), 0);
  EXPECT_EQ(text, Repeat('d', 260));
  ASSERT_EQ(g->ReadValue(4, text), 0);
  EXPECT_EQ(text, "C");
}

TEST_F(BlockFileTest, BlobFileAfterWritesAndFreesMatchesHandBuiltImage) {
  // With 32-byte blocks the first block of a value holds 24 bytes of data, after the next and
  // length words, and each later one 28.
  auto f = NewBlob(32);
  const std::string x = "X";
  const std::string y = Bytes(60);  // 24 + 28 + 8 bytes in blocks 2, 3, 4
  const std::string z = Bytes(30).substr(0, 30);
  ASSERT_EQ(f->WriteValue(0, x), 1);
  ASSERT_EQ(f->WriteValue(0, y), 2);
  ASSERT_EQ(f->WriteValue(1, z), 1);  // frees X (block 1 -> 5), takes block 1 and appends 5
  f->Flush();
  f->Close();

  Image im(32, 8192);
  // Block 5 was appended, so the last block is 5. The free list is used up again, which is stored
  // as first free = last + 1 = 6.
  im.Header(6, 5, 32);
  im.BlobFirst(1, 5, 30, z.substr(0, 24));
  im.BlobFirst(2, 3, 60, y.substr(0, 24));
  im.Block(3, 4, y.substr(24, 28));
  im.Block(4, -1, y.substr(52, 8));
  im.Block(5, -1, z.substr(24, 6));
  EXPECT_EQ(Content("T.blb"), im.Bytes());
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(BlockFileTest, MemoTextsOfManySizesRoundTripThroughTheFile) {
  // Sizes on both sides of the block limits. With the ending 0, 251 characters fill one block
  // exactly and 503 fill two, while 252 and 504 push that 0 into a further block.
  const size_t sizes[] = {1, 2, 251, 252, 253, 503, 504, 505, 10000};
  auto f = NewMemo();
  std::vector<std::pair<int32_t, std::string>> written;
  for (size_t n : sizes) {
    const std::string text = Pattern(n);
    const int32_t first = f->WriteText(0, text);
    ASSERT_GT(first, 0) << n;
    EXPECT_EQ(f->GetLength(first), static_cast<int32_t>(n)) << n;
    written.emplace_back(first, text);
  }
  EXPECT_EQ(f->WriteText(0, ""), 0);
  f->Flush();
  f->Close();

  auto g = Memo();
  ASSERT_EQ(g->OpenFile(true, false), 0);
  EXPECT_FALSE(g->IsDamaged());
  for (const auto& [first, text] : written) {
    std::string back;
    ASSERT_EQ(g->ReadValue(first, back), 0);
    EXPECT_EQ(back, text) << text.size();
  }
  std::string none = "stale";
  // First block 0 means no value: the read succeeds and must still clear what the caller's string
  // held.
  EXPECT_EQ(g->ReadValue(0, none), 0);
  EXPECT_EQ(none, "");
  EXPECT_EQ(g->CheckChains(), 0);
}

TEST_F(BlockFileTest, MemoBlockCountsFollowThePayloadOf252Bytes) {
  struct Case {
    size_t Length;
    int32_t Blocks;
  };
  // A text that fills its blocks exactly takes one more for the ending 0.
  const Case cases[] = {{1, 1}, {251, 1}, {252, 2}, {253, 2}, {503, 2}, {504, 3}};
  for (const Case& c : cases) {
    auto f = NewMemo();
    ASSERT_EQ(f->WriteText(0, Repeat('x', c.Length)), 1);
    EXPECT_EQ(f->LastBlock(), c.Blocks) << c.Length;
    f->Close();
  }
}

struct BlobCase {
  int32_t BlockSize;
  std::vector<size_t> Lengths;
};

TEST_F(BlockFileTest, BlobsOfManySizesRoundTripUnderEveryBlockSize) {
  TQlbBlowfishEncryption blowfish(u"secret");
  // The lengths sit around the points where a chain grows: the block size less 8 for the first
  // block, then the block size less 4 for each later one. For 16-byte blocks that is 8 and 20, for
  // 512-byte blocks 504 and 1012, for 16384-byte blocks 16376.
  const BlobCase cases[] = {
      {16, {1, 2, 7, 8, 9, 12, 13, 20, 21, 1000}},
      {512, {1, 503, 504, 505, 1011, 1012, 1013, 100000}},
      {16384, {1, 16375, 16376, 16377, 40000}},
  };
  for (const BlobCase& c : cases) {
    for (TQlbEncryption* enc : {static_cast<TQlbEncryption*>(&plain_),
                                static_cast<TQlbEncryption*>(&blowfish)}) {
      // The last digit of the block size is enough to tell the files apart: 16, 512 and 16384 give
      // 6, 2 and 4. The letter p or e separates the plain file from the enciphered one.
      const std::u16string name = u"B" + std::u16string(1, static_cast<char16_t>('0' + c.BlockSize % 10)) +
                                  (enc == &plain_ ? u"p" : u"e") + u".blb";
      auto f = Blob(c.BlockSize, enc, name);
      ASSERT_EQ(f->CreateFile(), 0);
      std::vector<std::pair<int32_t, std::string>> written;
      for (size_t n : c.Lengths) {
        const std::string data = Bytes(n);
        const int32_t first = f->WriteValue(0, data);
        ASSERT_GT(first, 0);
        EXPECT_EQ(f->GetLength(first), static_cast<int32_t>(n));
        written.emplace_back(first, data);
      }
      f->Flush();
      f->Close();
      auto g = Blob(0, enc, name);  // the block size comes from the header
      ASSERT_EQ(g->OpenFile(true, false), 0);
      EXPECT_EQ(g->BlockSize(), c.BlockSize);
      EXPECT_FALSE(g->IsDamaged());
      for (const auto& [first, data] : written) {
        std::string back;
        ASSERT_EQ(g->ReadValue(first, back), 0);
        EXPECT_EQ(back, data) << c.BlockSize << " " << data.size();
      }
    }
  }
}

TEST_F(BlockFileTest, EmptyBlobHasNoChain) {
  auto f = NewBlob(64);
  // An empty value takes no block, so its first block number is 0. Reading, length and format must
  // all accept that 0 without touching the file.
  EXPECT_EQ(f->WriteValue(0, ""), 0);
  EXPECT_EQ(f->LastBlock(), 0);
  std::string back = "stale";
  EXPECT_EQ(f->ReadValue(0, back), 0);
  EXPECT_EQ(back, "");
  EXPECT_EQ(f->GetLength(0), 0);
  EXPECT_EQ(f->GetFormat(0), 0);
}

TEST_F(BlockFileTest, BlobFormatIsTheFirstTwoDataBytes) {
  auto f = NewBlob(64);
  // The explicit count of 10 keeps the 0 byte inside the string. Bytes 05 00, low byte first, make
  // the format 5.
  const int32_t linked = f->WriteValue(0, std::string("\x05\x00name.txt", 10));
  EXPECT_EQ(f->GetFormat(linked), 5);
  // One byte is too short to hold a two-byte format, so the answer is 0 and not 7.
  const int32_t tiny = f->WriteValue(0, "\x07");
  EXPECT_EQ(f->GetFormat(tiny), 0);
}

TEST_F(BlockFileTest, WideMemoRoundTripsAsLittleEndianBytes) {
  auto f = NewBlob(32);
  // Mixes characters of one unit with one that needs a surrogate pair, and is longer than the 24
  // bytes of the first block, so units have to survive the step from block to block.
  const std::u16string text = u"Gr\u00FC\u00DFe \u20AC \U0001F600 and more text past one block";
  const int32_t first = f->WriteWideText(0, text);
  ASSERT_GT(first, 0);
  std::string bytes;
  ASSERT_EQ(f->ReadValue(first, bytes), 0);
  ASSERT_EQ(bytes.size(), text.size() * 2);
  // The third character is unit 2 and so starts at byte 4.
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0xFC);  // u+00FC, low byte first
  EXPECT_EQ(static_cast<uint8_t>(bytes[5]), 0x00);
  std::u16string back;
  ASSERT_EQ(f->ReadWideText(first, back), 0);
  EXPECT_EQ(back, text);
  // An odd byte count reads as byte count / 2 units.
  const int32_t odd = f->WriteValue(0, std::string("a\0b", 3));
  ASSERT_EQ(f->ReadWideText(odd, back), 0);
  EXPECT_EQ(back, u"a");
}

// ---------------------------------------------------------------------------
// Memo text rules

TEST_F(BlockFileTest, LineBreaksAreStoredAsOneCrAndReadAsCrLf) {
  auto f = NewMemo();
  // All three kinds of line break are written. Each is stored as a single CR, so the text takes 7
  // bytes and its ending 0.
  const int32_t first = f->WriteText(0, "a\r\nb\rc\nd");
  f->Flush();
  const auto bytes = Content("T.mmo");
  // Block 1 starts at 256 and its text 4 bytes later, behind the next word.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 256 + 4, 8),
            std::string("a\rb\rc\rd", 7) + std::string(1, '\0'));
  std::string text;
  ASSERT_EQ(f->ReadValue(first, text), 0);
  EXPECT_EQ(text, "a\r\nb\r\nc\r\nd");
  // The length is that of the text as read: 4 letters and 3 breaks of 2 characters make 10, not
  // the 7 bytes stored.
  EXPECT_EQ(f->GetLength(first), 10);
  // With the third argument true each break reads as one blank. The limit of -1 lets the whole
  // text through.
  ASSERT_EQ(f->ReadText(first, text, true, -1), 0);
  EXPECT_EQ(text, "a b c d");
}

TEST_F(BlockFileTest, ReadTextStopsAtTheLimitAndDropsALineBreakThatWouldPassIt) {
  auto f = NewMemo();
  const int32_t first = f->WriteText(0, "ab\ncd" + Repeat('e', 600));
  struct Case {
    int32_t Limit;
    std::string Expected;
  };
  // The limit counts characters as read, where a break is 2. At 3 the break would end at character
  // 4, so it is dropped whole instead of leaving a lone CR; at 4 it fits. The limit of 300 lies
  // past the first block's 252 bytes, so the count must carry on into the second.
  const Case cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\r\n"}, {5, "ab\r\nc"},
                        {300, "ab\r\ncd" + Repeat('e', 294)}};
  for (const Case& c : cases) {
    std::string text;
    ASSERT_EQ(f->ReadText(first, text, false, c.Limit), 0);
    EXPECT_EQ(text, c.Expected) << c.Limit;
  }
}

TEST_F(BlockFileTest, TextEndsAtItsFirstZeroOr26ByteWhenWrittenAsWhenRead) {
  auto f = NewMemo();
  // Stored whole, this text of 405 bytes would need two blocks. Cut at its first 0 it needs one.
  const std::string withZero = std::string("ab\0cd", 5) + Repeat('z', 400);
  const std::string withEof = "xy\x1a" + Repeat('z', 400);
  const int32_t a = f->WriteText(0, withZero);
  const int32_t b = f->WriteText(0, withEof);
  EXPECT_EQ(f->LastBlock(), 2);  // one block each: nothing after the end is stored
  std::string text;
  ASSERT_EQ(f->ReadValue(a, text), 0);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(f->GetLength(a), 2);
  ASSERT_EQ(f->ReadValue(b, text), 0);
  EXPECT_EQ(text, "xy");
  // Freeing finds the whole chain, so nothing leaks.
  ASSERT_EQ(f->FreeChain(a), 0);
  // The last block of a memo is found by its ending byte. Had the tail after that byte been given
  // blocks, freeing would stop too early and lose them.
  ASSERT_EQ(f->FreeChain(b), 0);
  EXPECT_EQ(f->WriteText(0, std::string("\0abc", 4)), 0);  // nothing before the end
  EXPECT_EQ(f->CheckChains(), 0);
}

TEST_F(BlockFileTest, TablesBelowLevel2StoreOemText) {
  // Level 1 turns on the OEM conversion, which works in both directions: the stored bytes differ
  // from the caller's, yet the text read back is the original.
  auto f = NewMemo(nullptr, 1);
  const std::string ansi = "\xC4pfel \xDC";  // Äpfel Ü
  const int32_t first = f->WriteText(0, ansi);
  f->Flush();
  const auto bytes = Content("T.mmo");
  EXPECT_EQ(bytes[256 + 4], 0x8E);  // Ä in code page 850
  // The second accented letter is character 6 of the text, hence the extra 6 in the offset.
  EXPECT_EQ(bytes[256 + 4 + 6], 0x9A);  // Ü
  std::string text;
  ASSERT_EQ(f->ReadValue(first, text), 0);
  EXPECT_EQ(text, ansi);
}

// ---------------------------------------------------------------------------
// Free list

TEST_F(BlockFileTest, FreedBlocksAreReusedInTheOrderTheyWereChained) {
  auto f = NewMemo();
  const int32_t a = f->WriteText(0, Repeat('a', 600));  // blocks 1, 2, 3
  const int32_t b = f->WriteText(0, "keep");            // block 4
  ASSERT_EQ(f->FreeChain(a), 0);
  EXPECT_EQ(f->FirstFree(), 1);
  // Needs 252 + 252 + 96 bytes and the ending 0, that is three blocks, and finds exactly the three
  // that were freed. The value must come back in order, which shows that the list kept the order
  // of the old chain.
  const int32_t c = f->WriteText(0, Pattern(600));
  EXPECT_EQ(c, 1);
  EXPECT_EQ(f->LastBlock(), 4);   // no block appended
  EXPECT_EQ(f->FirstFree(), 5);   // the list is used up
  std::string text;
  ASSERT_EQ(f->ReadValue(c, text), 0);
  EXPECT_EQ(text, Pattern(600));
  ASSERT_EQ(f->ReadValue(b, text), 0);
  EXPECT_EQ(text, "keep");
  // Replacing a value reuses its own blocks.
  EXPECT_EQ(f->WriteText(c, Pattern(500)), 1);
  EXPECT_EQ(f->LastBlock(), 4);
}

TEST_F(BlockFileTest, BlobFreeChainFindsTheLastBlockByTheLength) {
  auto f = NewBlob(16);
  // 16-byte blocks hold 8 bytes of data in the first and 12 in each later one, so 33 bytes end in
  // a fourth block with a single byte.
  const int32_t a = f->WriteValue(0, Bytes(8 + 12 + 12 + 1));  // 4 blocks
  ASSERT_EQ(a, 1);
  ASSERT_EQ(f->FreeChain(a), 0);
  EXPECT_EQ(f->FirstFree(), 1);
  // Taking all four blocks again works only if freeing linked block 4, the true end of the chain,
  // to the old list head 5.
  EXPECT_EQ(f->WriteValue(0, Bytes(33)), 1);
  EXPECT_EQ(f->LastBlock(), 4);
  EXPECT_EQ(f->FirstFree(), 5);
}

// ---------------------------------------------------------------------------
// Failures half way give the blocks back

TEST_F(BlockFileTest, ValueThatRunsOutOfBlockNumbersGivesBackWhatItTook) {
  // A sparse file whose last block sits just below the 28-bit limit.
  constexpr int32_t kLast = 0x0FFFFFFC;
  Image header(kMemoBlock, 256);
  // First free = last + 1 means an empty free list, so new blocks must be appended.
  header.Header(kLast + 1, kLast, 256);
  Put("T.mmo", header.Bytes());
  // Only the size is raised, and no bytes are stored for the gap. The cast comes before the
  // multiplication because the product, about 64 GiB, does not fit 32 bits.
  memoryFs_.Find("T.mmo")->Size = static_cast<int64_t>(kLast + 1) * kMemoBlock;
  auto f = Memo();
  ASSERT_EQ(f->OpenFile(false, false), 0);
  ASSERT_FALSE(f->IsDamaged());
  // Three blocks are needed; only two numbers are left.
  EXPECT_EQ(f->WriteText(0, Repeat('m', 600)), -156);
  // The two appended blocks stay part of the file after the failure, linked into the free list.
  // Running out of numbers is not damage, so the next write is accepted.
  EXPECT_EQ(f->LastBlock(), kLast + 2);
  EXPECT_EQ(f->FirstFree(), kLast + 1);
  // The two blocks form the free list again: both are reused, in order.
  EXPECT_EQ(f->WriteText(0, Repeat('n', 300)), kLast + 1);
  EXPECT_EQ(f->FirstFree(), kLast + 3);
  std::string text;
  ASSERT_EQ(f->ReadValue(kLast + 1, text), 0);
  EXPECT_EQ(text, Repeat('n', 300));
  EXPECT_FALSE(f->IsDamaged());
  f->Discard();
}

TEST_F(BlockFileTest, BrokenFreeListMarksFileDamagedAndGivesBackTakenBlocks) {
  // Free list 1 -> 2, and block 2 ends it with -1: broken.
  Image im(32, 8192);
  // The last block is 3, so a sound list would end with 4. The -1 in block 2 is how a value's
  // chain ends and is no valid end for the free list.
  im.Header(1, 3, 32);
  im.Block(1, 2, "");
  im.Block(2, -1, "");
  im.BlobFirst(3, -1, 4, "keep");
  Put("T.blb", im.Bytes());
  auto f = Blob(0);
  ASSERT_EQ(f->OpenFile(false, false), 0);
  // 60 bytes need three blocks (24 + 28 + 8). Block 1 is taken; block 2 then turns out to have no
  // usable successor and the write stops.
  EXPECT_EQ(f->WriteValue(0, Bytes(60)), -113);
  EXPECT_TRUE(f->IsDamaged());
  EXPECT_EQ(f->FirstFree(), 1);  // block 1 given back, ending where appends begin
  EXPECT_EQ(f->LastBlock(), 3);
  // Once marked damaged, the file refuses writes and frees, even a value that would fit into one
  // block.
  EXPECT_EQ(f->WriteValue(0, "x"), -113);
  EXPECT_EQ(f->FreeChain(3), -113);
  std::string kept;
  ASSERT_EQ(f->ReadValue(3, kept), 0);  // a damaged file still reads
  EXPECT_EQ(kept, "keep");
  f->Flush();
  f->Close();
  const auto bytes = Content("T.blb");
  EXPECT_EQ(TvrMemory::GetInteger(bytes.data(), 0), 1);
  EXPECT_EQ(TvrMemory::GetInteger(bytes.data(), 32), 4);  // block 1 -> last + 1
}

TEST_F(BlockFileTest, ValueInterruptedByAFailedReadGivesBackItsBlocks) {
  // Block size 8192: every block is its own tile, read on first use.
  auto f = NewBlob(8192);
  // 8184 bytes in the first block (8192 less 8) and 8188 in each of the other two, 24560 in all.
  constexpr int32_t kThreeBlocks = 8184 + 2 * 8188;
  const int32_t a = f->WriteValue(0, Bytes(kThreeBlocks));  // blocks 1, 2, 3
  ASSERT_EQ(f->FreeChain(a), 0);
  f->Flush();
  f->Close();
  // The file is closed and opened again through a new object, so that block 2 has to be read from
  // storage when it is taken.
  auto g = Blob(0);
  ASSERT_EQ(g->OpenFile(false, false), 0);
  std::string probe;
  ASSERT_EQ(g->GetLength(1), kThreeBlocks);  // block 1 is now cached
  memoryFs_.FailReadsFrom = 2 * 8192;     // block 2 cannot be loaded
  // 16376 bytes are 4 more than two blocks hold (8184 + 8188), so a third is needed. Block 1 comes
  // from the cache; taking block 2 needs the failing read, and the exception leaves WriteValue
  // after one block was already taken.
  EXPECT_THROW(g->WriteValue(0, Bytes(2 * 8188)), EQlbPageManager);
  memoryFs_.FailReadsFrom = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(g->FirstFree(), 1);
  EXPECT_EQ(g->LastBlock(), 3);
  EXPECT_FALSE(g->IsDamaged());
  // Still three blocks, but another length. Success at block 1 with the last block unchanged shows
  // that the whole free list survived the exception.
  const std::string data = Bytes(kThreeBlocks - 5);
  EXPECT_EQ(g->WriteValue(0, data), 1);
  EXPECT_EQ(g->LastBlock(), 3);
  ASSERT_EQ(g->ReadValue(1, probe), 0);
  EXPECT_EQ(probe, data);
}

// ---------------------------------------------------------------------------
// Damaged files

TEST_F(BlockFileTest, MemoChainInACycleIsDamagedAndEveryWalkEnds) {
  auto f = NewMemo();
  const int32_t a = f->WriteText(0, Repeat('a', 600));  // 1 -> 2 -> 3
  f->Flush();
  f->Close();
  // Offset 512 is the next word of block 2. The chain now runs 1, 2, 1 and so on; both blocks are
  // full, so no ending 0 would stop a walk.
  PokeInteger("T.mmo", 2 * 256, 1);  // block 2 points back to block 1
  auto g = Memo();
  ASSERT_EQ(g->OpenFile(false, false), 0);
  std::string text;
  // A failed read hands back no partial text, although the first blocks could be read.
  EXPECT_EQ(g->ReadValue(a, text), -112);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(g->IsDamaged());
  EXPECT_EQ(g->GetLength(a), -112);
  EXPECT_EQ(g->FreeChain(a), -112);
  EXPECT_EQ(g->WriteText(0, "x"), -112);
  EXPECT_EQ(g->CheckChains(), 1);
}

TEST_F(BlockFileTest, MemoChainLeavingTheFileIsDamaged) {
  struct Case {
    int32_t Next;
  };
  // The three ways a next word can miss the file: the header's number 0, a number past the last
  // block, and a negative one other than the end mark -1.
  for (const Case c : {Case{0}, Case{99}, Case{-5}}) {
    auto f = NewMemo();
    // 300 characters do not fit one block, so the reader has to follow the changed word.
    ASSERT_EQ(f->WriteText(0, Repeat('a', 300)), 1);
    f->Flush();
    f->Close();
    PokeInteger("T.mmo", 256, c.Next);
    auto g = Memo();
    ASSERT_EQ(g->OpenFile(false, false), 0);
    std::string text;
    EXPECT_EQ(g->ReadValue(1, text), -112) << c.Next;
    EXPECT_EQ(g->GetLength(1), -112);
  }
}

TEST_F(BlockFileTest, FirstBlockOutsideTheFileIsDamaged) {
  auto f = NewMemo();
  ASSERT_EQ(f->WriteText(0, "a"), 1);
  std::string text;
  // Block 2 is one past the last block and -1 is the end mark; neither may be taken for a first
  // block, and unlike 0 they are errors, not an empty value.
  EXPECT_EQ(f->ReadValue(2, text), -112);
  EXPECT_EQ(f->ReadValue(-1, text), -112);
  auto b = NewBlob(32);
  EXPECT_EQ(b->ReadValue(7, text), -113);
  EXPECT_EQ(b->GetLength(7), -113);
}

TEST_F(BlockFileTest, BrokenBlobChainsGiveError113) {
  struct Case {
    const char* Name;
    size_t Offset;  // of the word changed
    int32_t Value;
  };
  // Offset 32 is block 1's next word, 36 its length word and 64 the next word of block 2. The 80
  // bytes fill blocks 1 to 3 completely, so the reader must pass through both changed links.
  const Case cases[] = {
      {"negative length", 32 + 4, -1},
      {"length beyond the file", 32 + 4, 1000000},
      {"next outside the file", 32 + 0, 50},
      {"next is the header", 64 + 0, 0},
  };
  for (const Case& c : cases) {
    auto f = NewBlob(32);
    ASSERT_EQ(f->WriteValue(0, Bytes(80)), 1);  // blocks 1..3: 24 + 28 + 28 bytes
    f->Flush();
    f->Close();
    PokeInteger("T.blb", c.Offset, c.Value);
    auto g = Blob(0);
    ASSERT_EQ(g->OpenFile(false, false), 0);
    std::string data;
    EXPECT_EQ(g->ReadValue(1, data), -113) << c.Name;
    EXPECT_TRUE(g->IsDamaged()) << c.Name;
    // The read alone marked the file damaged, and from then on writes are refused too.
    EXPECT_EQ(g->WriteValue(0, "x"), -113) << c.Name;
  }
}

// A chain that loops back within the file's blocks: the length still fits
// the blocks present, so only the chain's missing end shows the damage.
TEST_F(BlockFileTest, BlobChainThatLoopsWithinTheFileGives113) {
  struct Case {
    const char* Name;
    size_t Offset;  // the next word of the block changed (blocks of 32 bytes)
    int32_t Value;
  };
  const Case cases[] = {
      {"last block points to itself", 3 * 32, 3},
      {"middle block points to itself", 2 * 32, 2},
      {"last block points back to the first", 3 * 32, 1},
      {"middle block points back to the first", 2 * 32, 1},
      {"single-block value points to itself", 4 * 32, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto f = NewBlob(32);
    ASSERT_EQ(f->WriteValue(0, Bytes(80)), 1);  // blocks 1..3: 24 + 28 + 28 bytes
    ASSERT_EQ(f->WriteValue(0, Bytes(10)), 4);  // block 4
    f->Flush();
    f->Close();
    const std::vector<uint8_t> good = Content("T.blb");
    PokeInteger("T.blb", c.Offset, c.Value);
    // The fifth case damages the value in block 4; the other four damage the one that starts at
    // block 1.
    const int32_t first = c.Offset == 4 * 32 ? 4 : 1;
    auto g = Blob(0);
    ASSERT_EQ(g->OpenFile(false, false), 0);
    std::string data = "stale";
    EXPECT_EQ(g->ReadValue(first, data), -113);
    EXPECT_EQ(data, "");
    EXPECT_TRUE(g->IsDamaged());
    EXPECT_EQ(g->FreeChain(first), -113);
    EXPECT_EQ(g->WriteValue(0, "x"), -113);
    g->Close();
    // Nothing was freed or written: only the damaged word differs.
    std::vector<uint8_t> expected = good;
    // Patches the sound copy by the same word. Equality then proves that the refused free and
    // write left no trace after Close.
    TvrMemory::PutInteger(expected.data(), c.Offset, c.Value);
    EXPECT_EQ(Content("T.blb"), expected);
  }
}

// Blob reads that end where the chain ends are unaffected by the end check,
// also when the end word holds a number beyond the last block.
TEST_F(BlockFileTest, BlobChainEndingBeyondTheLastBlockReadsWhole) {
  auto f = NewBlob(32);
  ASSERT_EQ(f->WriteValue(0, Bytes(80)), 1);
  f->Flush();
  f->Close();
  // The reader accepts any end word that does not lead back into the file's blocks: 4 is last + 1,
  // just past the end. The free must succeed too and not take it for damage.
  PokeInteger("T.blb", 3 * 32, 4);  // the last block names the block after the last
  auto g = Blob(0);
  ASSERT_EQ(g->OpenFile(false, false), 0);
  std::string data;
  EXPECT_EQ(g->ReadValue(1, data), 0);
  EXPECT_EQ(data, Bytes(80));
  EXPECT_EQ(g->FreeChain(1), 0);
}

TEST_F(BlockFileTest, HeaderChecksAtOpen) {
  struct Case {
    const char* Name;
    int32_t Last;
    int32_t BlockSize;
    bool Damaged;
    bool Readable;
    int32_t OpenedBlockSize;
  };
  // With 4096-byte blocks, the header and block 1 just fill the 8192 bytes. The size 1000 neither
  // divides the cache's 8 KiB block nor is a multiple of it. A last block of 500 marks the file
  // damaged, but block 1 can still be located and read; with an unusable block size or a negative
  // last block it cannot.
  const Case cases[] = {
      {"sound", 2, 64, false, true, 64},
      {"block size 0 means 4096", 1, 0, false, true, 4096},
      {"block size 70000", 1, 70000, true, false, 70000},
      {"negative block size", 1, -64, true, false, -64},
      {"block size the cache cannot page", 1, 1000, true, false, 1000},
      {"last block beyond the file", 500, 64, true, true, 64},
      {"negative last block", -3, 64, true, false, 64},
  };
  for (const Case& c : cases) {
    Image im(64, 8192);
    // First free is kept at last + 1, the sign of an empty list, so the field under test is the
    // only one that is wrong.
    im.Header(c.Last + 1, c.Last, c.BlockSize);
    Put("T.blb", im.Bytes());
    // 512 is set beforehand and must give way to the header's value in every case, even to an
    // invalid one.
    auto f = Blob(512);
    // Opening succeeds for a damaged header as well. The damage shows in IsDamaged and in the
    // later calls.
    ASSERT_EQ(f->OpenFile(false, false), 0) << c.Name;
    EXPECT_EQ(f->IsDamaged(), c.Damaged) << c.Name;
    EXPECT_EQ(f->BlockSize(), c.OpenedBlockSize) << c.Name;
    std::string data;
    // Block 1 is all zero: an empty blob, where the blocks can be found.
    EXPECT_EQ(f->ReadValue(1, data), c.Readable ? 0 : -113) << c.Name;
  }
}

TEST_F(BlockFileTest, CreateRefusesBlockSizesThatCannotHoldOrPageAValue) {
  // In 8 bytes the next and length words leave no room for data. The others are zero, do not fit
  // the cache's blocks, or exceed 65536.
  for (int32_t size : {0, 8, 1000, 70000, 65536 + 8}) {
    auto f = Blob(size);
    EXPECT_EQ(f->CreateFile(), -kMsgInvalidParameter) << size;
    EXPECT_FALSE(f->IsOpen());
  }
}

TEST_F(BlockFileTest, MemoHeaderBlockSizeIsNotRead) {
  Image im(256, 8192);
  // 12345 would count as damage in a blob file. A memo file has a fixed block size of 256 and
  // ignores the word.
  im.Header(2, 1, 12345);
  im.Block(1, -1, std::string("hi") + std::string(1, '\0'));
  Put("T.mmo", im.Bytes());
  auto f = Memo();
  ASSERT_EQ(f->OpenFile(false, false), 0);
  EXPECT_FALSE(f->IsDamaged());
  EXPECT_EQ(f->BlockSize(), 256);
  std::string text;
  ASSERT_EQ(f->ReadValue(1, text), 0);
  EXPECT_EQ(text, "hi");
}

// ---------------------------------------------------------------------------
// Block table and chain check

TEST_F(BlockFileTest, BlockTableListsEveryBlockWithItsNextAndEnd) {
  auto f = NewMemo();
  WriteMemoSequence(*f);
  std::vector<TQlbBlockTableEntry> table;
  int32_t count = 0;
  int32_t firstFree = 0;
  EXPECT_EQ(f->BuildBlockTable(table, count, firstFree), 0);
  ASSERT_EQ(count, 4);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(firstFree, 3);
  // Entry i describes block i + 1: the text 1, 2, the free block 3 that names 5, and the single
  // block 4.
  const int32_t next[] = {2, -1, 5, -1};
  // HasEnd tells whether an ending byte lies in the block, not whether a chain ends there. Block 1
  // is full of text and has none; free block 3 still holds the ending 0 of its old text.
  const bool end[] = {false, true, true, true};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table[i].Next, next[i]) << i;
    EXPECT_EQ(table[i].HasEnd, end[i]) << i;
    EXPECT_EQ(table[i].Owner, 0);
  }
  EXPECT_EQ(f->CheckChains(), 0);
}

TEST_F(BlockFileTest, BlockTableReportsALastBlockBeyondTheFile) {
  Image im(256, 8192);
  im.Header(100, 99, 256);
  Put("T.mmo", im.Bytes());
  auto f = Memo();
  ASSERT_EQ(f->OpenFile(true, false), 0);
  EXPECT_TRUE(f->IsDamaged());
  std::vector<TQlbBlockTableEntry> table;
  int32_t count = 0;
  int32_t firstFree = 0;
  // The header claims 99 blocks. The result 1 reports the mismatch, and the table is cut to what
  // the file holds: 8192 / 256 = 32 blocks, less the header.
  EXPECT_EQ(f->BuildBlockTable(table, count, firstFree), 1);
  EXPECT_EQ(count, 31);  // the blocks the 8 KiB file holds after the header
}

TEST_F(BlockFileTest, CheckChainsAcceptsAChainRunningToLowerBlocks) {
  auto f = NewMemo();
  ASSERT_EQ(f->WriteText(0, "a"), 1);
  ASSERT_EQ(f->WriteText(0, "b"), 2);
  ASSERT_EQ(f->FreeChain(1), 0);
  ASSERT_EQ(f->FreeChain(2), 0);                   // free list 2 -> 1 -> 3
  // Takes blocks in list order, 2 and then 1. A chain may therefore run backwards, and a check
  // that expected rising numbers would reject a sound file.
  ASSERT_EQ(f->WriteText(0, Repeat('c', 300)), 2);  // chain 2 -> 1
  EXPECT_EQ(f->CheckChains(), 0);
}

TEST_F(BlockFileTest, StoredLineFeedReadsAsABlank) {
  Image im(256, 8192);
  im.Header(2, 1, 256);
  // Writing turns a line feed into CR, so a stored one can only be made by hand.
  im.Block(1, -1, std::string("a\nb") + std::string(1, '\0'));
  Put("T.mmo", im.Bytes());
  auto f = Memo();
  ASSERT_EQ(f->OpenFile(true, false), 0);
  std::string text;
  ASSERT_EQ(f->ReadValue(1, text), 0);
  EXPECT_EQ(text, "a b");
}

TEST_F(BlockFileTest, FileWithoutAHeaderIsDamaged) {
  Put("T.mmo", {});
  auto f = Memo();
  // An empty file opens without an error code but is marked damaged, so the write that follows is
  // refused.
  ASSERT_EQ(f->OpenFile(false, false), 0);
  EXPECT_TRUE(f->IsDamaged());
  EXPECT_EQ(f->WriteText(0, "x"), -112);
}

TEST_F(BlockFileTest, CheckChainsFindsABlockReachedTwice) {
  auto f = NewMemo();
  ASSERT_EQ(f->WriteText(0, Repeat('a', 300)), 1);  // 1 -> 2
  ASSERT_EQ(f->WriteText(0, Repeat('b', 300)), 3);  // 3 -> 4
  f->Flush();
  f->Close();
  PokeInteger("T.mmo", 3 * 256, 2);  // 3 -> 2 as well
  auto g = Memo();
  ASSERT_EQ(g->OpenFile(true, false), 0);
  // The expected 2 is the block that blocks 1 and 3 both name as their next.
  EXPECT_EQ(g->CheckChains(), 2);
}

// ---------------------------------------------------------------------------
// File handling

TEST_F(BlockFileTest, MakeEmptyForgetsEveryBlock) {
  auto f = NewMemo();
  ASSERT_EQ(f->WriteText(0, Repeat('a', 10000)), 1);
  ASSERT_EQ(f->MakeEmpty(), 0);
  EXPECT_EQ(f->FirstFree(), 1);
  EXPECT_EQ(f->LastBlock(), 0);
  // The file shrinks from 40 text blocks to one cache block, which holds the header. The next
  // value starts at block 1 again.
  EXPECT_EQ(f->Size(), 8192);
  EXPECT_EQ(f->WriteText(0, "again"), 1);
}

TEST_F(BlockFileTest, RefreshReadsTheHeaderAgain) {
  auto f = NewBlob(64);
  ASSERT_EQ(f->WriteValue(0, Bytes(100)), 1);  // blocks 1, 2
  // The flush must come first: the helper changes the stored bytes, so the header has to be there
  // already.
  f->Flush();
  PokeInteger("T.blb", 0, 1);  // another writer freed the chain
  f->Refresh();
  // The object keeps the header's values in memory and would go on with 3 as the first free block
  // without the refresh.
  EXPECT_EQ(f->FirstFree(), 1);
  EXPECT_EQ(f->LastBlock(), 2);
  EXPECT_FALSE(f->IsDamaged());
  PokeInteger("T.blb", 8, 128);  // the block size cannot change under an open file
  f->Refresh();
  EXPECT_TRUE(f->IsDamaged());
  // The old size stays in force, since the blocks were laid out with it.
  EXPECT_EQ(f->BlockSize(), 64);
}

TEST_F(BlockFileTest, WorksOnOperatingSystemFiles) {
  qlb::testing::TempDir dir;
  TvrOSFileSystem os;
  // Must come before the first file is made, because the storage takes the pointer then. The
  // directory, file system and encryption are declared ahead of the files and so are destroyed
  // after them.
  fileSystem_ = &os;
  const std::u16string name = AnsiToWide(dir.Path() + "/T.blb");
  TQlbRijndaelEncryption aes(u"pw");
  {
    auto f = Blob(512, &aes, name);
    ASSERT_EQ(f->CreateFile(), 0);
    ASSERT_EQ(f->WriteValue(0, Bytes(5000)), 1);
    f->Flush();
  }
  // The first object is gone at the end of its scope, so this one has to read the data back from
  // disk, with the block size taken from the header.
  auto g = Blob(0, &aes, name);
  ASSERT_EQ(g->OpenFile(true, false), 0);
  std::string data;
  ASSERT_EQ(g->ReadValue(1, data), 0);
  EXPECT_EQ(data, Bytes(5000));
}

}  // namespace
}  // namespace qlb

namespace qlb {
namespace {

// A free list whose head runs into a chain (as a write cut short by a crash
// can leave it) is made again from the blocks still in use.
TEST_F(BlockFileTest, RebuiltFreeListKeepsLiveChainsAndRepairsTheList) {
  int32_t kept = 0;
  {
    auto f = NewMemo();
    kept = f->WriteText(0, Pattern(600));  // blocks 1..3
    ASSERT_EQ(kept, 1);
    const int32_t dropped = f->WriteText(0, Pattern(300));  // blocks 4..5
    ASSERT_EQ(dropped, 4);
    ASSERT_EQ(f->FreeChain(dropped), 0);
    f->Close();
  }
  // The true list is 4, 5, 6. Starting at 2, a write would take blocks 2 and 3 away from the kept
  // text.
  PokeInteger("T.mmo", 0, 2);  // the header's first free: inside the kept chain
  auto f = Memo();
  ASSERT_EQ(f->OpenFile(false, false), 0);
  std::vector<TQlbBlockTableEntry> table;
  int32_t count = 0;
  int32_t firstFree = 0;
  ASSERT_EQ(f->BuildBlockTable(table, count, firstFree), 0);
  ASSERT_EQ(count, 5);
  ASSERT_EQ(firstFree, 2);

  // Indexed by block number, so it has one slot more than there are blocks and slot 0, the header,
  // is unused. The table counts from 0 instead, hence n - 1 below.
  std::vector<bool> used(static_cast<size_t>(count) + 1, false);
  // Follows the kept text from its first block, 1, 2, 3, and stops at the end mark or at a number
  // outside the file.
  for (int32_t n = kept; n >= 1 && n <= count;) {
    used[static_cast<size_t>(n)] = true;
    const int32_t next = table[static_cast<size_t>(n - 1)].Next;
    if (next < 0) break;
    n = next;
  }
  // Every block not marked as used goes to the free list, whatever its next word says. So the
  // caller must mark all live chains first, or their blocks are handed out again.
  f->RebuildFreeList(used);
  EXPECT_FALSE(f->IsDamaged());
  EXPECT_EQ(f->FirstFree(), 4);
  // New values take the free blocks and leave the kept text alone.
  EXPECT_EQ(f->WriteText(0, Pattern(400)), 4);
  // The 400 characters used both free blocks, 4 and 5, so this text is appended as block 6.
  EXPECT_EQ(f->WriteText(0, Pattern(100)), 6);
  std::string text;
  ASSERT_EQ(f->ReadText(kept, text, false, -1), 0);
  EXPECT_EQ(text, Pattern(600));
}

}  // namespace
}  // namespace qlb

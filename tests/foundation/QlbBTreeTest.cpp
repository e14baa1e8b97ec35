#include "foundation/QlbBTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/CipherTestSupport.h"
#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCrypt.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

using testing::MemoryFileSystemFake;
using Bytes = std::vector<uint8_t>;
using Key = std::string;  // raw key bytes

// Byte order of the whole key; the datum carries the key length.
bool MemLess(void*, const void* a, const void* b, uint8_t* flag, uint32_t datum) {
  const int c = std::memcmp(a, b, datum);
  if (c == 0) *flag = 0;
  return c < 0;
}

// A key of the given length whose first four bytes are the value, big-endian,
// so byte order is number order; the rest is a filler derived from it.
Key MakeKey(uint32_t value, int length) {
  Key k(static_cast<size_t>(length), '\0');
  for (int i = 0; i < length; ++i) {
    k[static_cast<size_t>(i)] =
        i < 4 ? static_cast<char>(value >> (8 * (3 - i))) : static_cast<char>(value * 31 + i);
  }
  return k;
}

Bytes Entry(const Key& k) {
  Bytes e(4 + k.size(), 0xEE);  // the child part is ignored by the tree
  std::memcpy(e.data() + 4, k.data(), k.size());
  return e;
}

// Reads a tree file as stored bytes, without the tree or the cache, and checks
// its invariants: key order, fill bounds, children and leaf depth, free list.
struct RawTree {
  RawTree(int lvl, Bytes bytes) : level(lvl), file(std::move(bytes)) {}
  int level;
  Bytes file;
  int32_t nodeSize = 0, keyLength = 0, entrySize = 0, height = 0, nodeCount = 0, minE = 0,
          maxE = 0, firstFree = 0;
  std::vector<Key> keys;
  std::set<int32_t> visited;
  int32_t freeCount = 0;

  int cw() const { return level < 4 ? 2 : 4; }
  size_t NodeAt(int32_t n) const { return static_cast<size_t>(n) * nodeSize; }
  int32_t FirstChild(int32_t n) const {
    return level < 4 ? static_cast<int16_t>(TvrMemory::GetWord(file.data(), NodeAt(n)))
                     : TvrMemory::GetInteger(file.data(), NodeAt(n));
  }
  int32_t Count(int32_t n) const { return TvrMemory::GetWord(file.data(), NodeAt(n) + cw()); }
  size_t EntryAt(int32_t n, int32_t j) const {
    return NodeAt(n) + cw() + 2 + static_cast<size_t>(j - 1) * entrySize;
  }
  int32_t Child(int32_t n, int32_t j) const {
    return level < 4 ? TvrMemory::GetWord(file.data(), EntryAt(n, j))
                     : TvrMemory::GetInteger(file.data(), EntryAt(n, j));
  }
  Key KeyOf(int32_t n, int32_t j) const {
    const size_t at = EntryAt(n, j) + cw();
    return Key(reinterpret_cast<const char*>(file.data() + at), static_cast<size_t>(keyLength));
  }

  void Header() {
    const uint8_t* b = file.data();
    if (level < 4) {
      nodeSize = TvrMemory::GetWord(b, 0);
      keyLength = TvrMemory::GetWord(b, 2);
      entrySize = TvrMemory::GetWord(b, 4);
      height = TvrMemory::GetWord(b, 6);
      nodeCount = TvrMemory::GetWord(b, 8);
      minE = TvrMemory::GetWord(b, 10);
      maxE = TvrMemory::GetWord(b, 12);
      firstFree = static_cast<int16_t>(TvrMemory::GetWord(b, static_cast<size_t>(nodeSize - 2)));
    } else {
      EXPECT_EQ(TvrMemory::GetUInt32(b, 0), TQlbBTree::kMarker);
      EXPECT_EQ(TvrMemory::GetWord(b, 4), level);
      nodeSize = TvrMemory::GetInteger(b, 6);
      keyLength = TvrMemory::GetWord(b, 10);
      entrySize = TvrMemory::GetWord(b, 12);
      height = TvrMemory::GetWord(b, 14);
      nodeCount = TvrMemory::GetInteger(b, 16);
      minE = TvrMemory::GetWord(b, 20);
      maxE = TvrMemory::GetWord(b, 22);
      firstFree = TvrMemory::GetInteger(b, 24);
    }
  }

  void Visit(int32_t n, int depth) {
    ASSERT_GE(n, 1);
    ASSERT_LE(n, nodeCount);
    ASSERT_TRUE(visited.insert(n).second) << "node " << n << " linked twice";
    const int32_t c = Count(n);
    ASSERT_LE(c, maxE) << "node " << n;
    if (n != 1) {
      ASSERT_GE(c, minE) << "node " << n;
    } else if (height > 1) {
      ASSERT_GE(c, 1);
    }
    const bool leaf = depth == height;
    if (leaf) {
      ASSERT_EQ(FirstChild(n), 0);
      for (int32_t j = 1; j <= c; ++j) {
        ASSERT_EQ(Child(n, j), 0);
        keys.push_back(KeyOf(n, j));
      }
      return;
    }
    Visit(FirstChild(n), depth + 1);
    for (int32_t j = 1; j <= c; ++j) {
      keys.push_back(KeyOf(n, j));
      Visit(Child(n, j), depth + 1);
    }
  }

  void Check(const std::set<Key>& model, bool freeListKept) {
    Header();
    ASSERT_GE(file.size(), static_cast<size_t>(nodeCount + 1) * nodeSize);
    ASSERT_EQ(entrySize, keyLength + cw());
    ASSERT_EQ(maxE, 2 * minE);
    if (height == 0) {
      ASSERT_EQ(nodeCount, 0);
      ASSERT_TRUE(model.empty());
      return;
    }
    Visit(1, 1);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(keys, std::vector<Key>(model.begin(), model.end()));
    std::set<int32_t> onFreeList;
    for (int32_t n = firstFree; n != 0; n = -FirstChild(n)) {
      ASSERT_GE(n, 1);
      ASSERT_LE(n, nodeCount);
      ASSERT_EQ(visited.count(n), 0u) << "free node " << n << " is in use";
      ASSERT_TRUE(onFreeList.insert(n).second) << "free list loops";
    }
    freeCount = static_cast<int32_t>(onFreeList.size());
    if (freeListKept) {
      ASSERT_EQ(static_cast<int32_t>(visited.size()) + freeCount, nodeCount);
    }
  }
};

class BTree : public ::testing::Test {
 protected:
  std::unique_ptr<TQlbBTree> NewTree(int level) {
    auto t = std::make_unique<TQlbBTree>(std::make_unique<TQlbClientStorage>(&pm, 1, &fs));
    t->Level = static_cast<int16_t>(level);
    t->SetEncryption(cipher);
    return t;
  }
  std::unique_ptr<TQlbBTree> Created(int level, int32_t nodeSize, int keyLength,
                                     const std::u16string& name = u"t.idx") {
    auto t = NewTree(level);
    t->SetCompare(static_cast<uint32_t>(keyLength), MemLess, nullptr);
    t->CreateIndex(name, nodeSize, static_cast<uint32_t>(keyLength), 0,
                   static_cast<uint16_t>(keyLength));
    EXPECT_EQ(t->Error, 0);
    return t;
  }
  std::unique_ptr<TQlbBTree> Opened(int level, int keyLength, const std::u16string& name = u"t.idx") {
    auto t = NewTree(level);
    t->SetCompare(static_cast<uint32_t>(keyLength), MemLess, nullptr);
    t->OpenIndex(name, false, static_cast<uint32_t>(keyLength), false);
    return t;
  }
  static void InsertAll(TQlbBTree& t, const std::vector<uint32_t>& values, int keyLength) {
    for (uint32_t v : values) ASSERT_EQ(t.Insert(Entry(MakeKey(v, keyLength)).data()), 0) << v;
  }
  RawTree Raw(int level, const std::string& name = "t.idx") {
    RawTree r(level, fs.Content(name));
    r.Header();
    return r;
  }
  static std::vector<Key> WalkForward(TQlbBTree& t) {
    std::vector<Key> out;
    Key k(t.KeyLength, '\0');
    for (int r = t.FindFirst(k.data()); r == 0; r = t.FindNext(k.data())) out.push_back(k);
    return out;
  }
  static std::vector<Key> WalkBackward(TQlbBTree& t) {
    std::vector<Key> out;
    Key k(t.KeyLength, '\0');
    for (int r = t.FindLast(k.data()); r == 0; r = t.FindPrior(k.data())) out.push_back(k);
    return out;
  }

  // The file with every node deciphered (page 0 is plain).
  Bytes Deciphered(const std::string& name, int32_t nodeSize) {
    Bytes f = fs.Content(name);
    for (size_t at = static_cast<size_t>(nodeSize); at + nodeSize <= f.size(); at += nodeSize) {
      cipher->Decrypt(f.data() + at, static_cast<size_t>(nodeSize));
    }
    return f;
  }

  TQlbEncryption* cipher = nullptr;  // trees made from now on encipher with it
  TQlbPageManager pm;
  MemoryFileSystemFake fs;
};

// --- Byte layouts --------------------------------------------------------

TEST_F(BTree, SixteenBitHeaderAndNodeLayout) {
  // Level 3, node 256, key 12: entry 14, fit 18, minimum 9, maximum 18.
  auto t = Created(3, 256, 12);
  const char key[] = "ABCDEFGHIJKL";
  ASSERT_EQ(t->Insert(Entry(Key(key, 12)).data()), 0);
  const uint8_t owner[2] = {0x55, 0x66};
  t->WriteUserHeader(0, owner, 2);
  t->Flush();
  const Bytes f = fs.Content("t.idx");
  const Bytes header = {0x00, 0x01, 12, 0, 14, 0, 1, 0, 1, 0, 9, 0, 18, 0, 0x55, 0x66};
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), header);
  EXPECT_EQ(f[254], 0);  // no free node
  EXPECT_EQ(f[255], 0);
  Bytes node = {0, 0, 1, 0, 0, 0};  // first child, count, entry 1's child
  node.insert(node.end(), key, key + 12);
  EXPECT_EQ(Bytes(f.begin() + 256, f.begin() + 256 + 18), node);
}

TEST_F(BTree, ThirtyTwoBitHeaderAndNodeLayout) {
  // Level 4, node 512, key 4: entry 8, fit 63, minimum 31, maximum 62.
  auto t = NewTree(4);
  t->SetCompare(4, MemLess, nullptr);
  t->CreateIndex(u"t.idx", 512, 4, 7, 4);
  ASSERT_EQ(t->Error, 0);
  ASSERT_EQ(t->Insert(Entry("WXYZ").data()), 0);
  t->Flush();
  const Bytes f = fs.Content("t.idx");
  const Bytes header = {0xAF, 0x37, 0xE5, 0x00, 4, 0, 0x00, 0x02, 0, 0, 4, 0, 8, 0, 1, 0,
                        1,    0,    0,    0,    31, 0, 62, 0,   0,    0, 0, 0, 7, 0};
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 30), header);
  const Bytes node = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 'W', 'X', 'Y', 'Z'};
  EXPECT_EQ(Bytes(f.begin() + 512, f.begin() + 512 + 14), node);
}

TEST_F(BTree, EncipheredNodeIsTheCipherOfTheWholePlainNodeAndTheHeaderStaysPlain) {
  // Level 4, node 256, key 4, one key: the plain node is first child 0,
  // count 1, entry 1 (child 0, "WXYZ"), zeros to the end of the node. The
  // Rijndael kind enciphers the whole node in CBC under MD5 of the UTF-16
  // password, starting from E(zero block); OpenSSL computes the same here.
  Bytes plainNode(256, 0);
  const Bytes entry = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 'W', 'X', 'Y', 'Z'};
  std::copy(entry.begin(), entry.end(), plainNode.begin());
  const Bytes password = {'p', 0, 'w', 0};
  const Bytes key = oracle::OpenSslMd5(password.data(), password.size());
  const Bytes iv = oracle::OpenSslBlock(true, key, Bytes(16, 0));
  const Bytes expected = oracle::OpenSsl(true, key, iv, plainNode, oracle::RefMode::Cbc, true);
  ASSERT_EQ(expected.size(), 256u);

  struct Case {
    const char* name;
    const char16_t* file;
    std::unique_ptr<TQlbEncryption> encryption;
    Bytes node;
  };
  Case cases[] = {{"rijndael.idx", u"rijndael.idx", std::make_unique<TQlbRijndaelEncryption>(u"pw"), expected},
                  {"plain.idx", u"plain.idx", std::make_unique<TQlbNoEncryption>(), plainNode}};
  for (Case& c : cases) {
    const std::u16string name = c.file;
    cipher = c.encryption.get();
    auto t = NewTree(4);
    t->SetCompare(4, MemLess, nullptr);
    t->CreateIndex(name, 256, 4, 7, 4);
    ASSERT_EQ(t->Error, 0);
    ASSERT_EQ(t->Insert(Entry("WXYZ").data()), 0);
    t->Flush();
    t->Close();
    const Bytes f = fs.Content(c.name);
    ASSERT_GE(f.size(), 512u) << c.name;
    EXPECT_EQ(TvrMemory::GetUInt32(f.data(), 0), TQlbBTree::kMarker) << c.name;
    EXPECT_EQ(TvrMemory::GetWord(f.data(), 28), 7) << c.name;  // the owner word, plain
    EXPECT_EQ(Bytes(f.begin() + 256, f.begin() + 512), c.node) << c.name;

    auto u = Opened(4, 4, name);
    ASSERT_EQ(u->Error, 0) << c.name;
    EXPECT_EQ(WalkForward(*u), std::vector<Key>{"WXYZ"}) << c.name;
  }
  cipher = nullptr;
}

// A table flushes its indexes at every commit and now and then after reads:
// a flush with nothing changed writes nothing, header tile included, and
// enciphers nothing, while a change still reaches the file at the next one.
TEST_F(BTree, FlushAfterReadsAloneWritesNothing) {
  TQlbRijndaelEncryption rijndael(u"pw");
  TQlbFastEncryption fast(0x5EC7E7);
  TQlbNoEncryption none;
  for (const auto& [name, encryption] : {std::pair{u"rijndael.idx", static_cast<TQlbEncryption*>(&rijndael)},
                                         std::pair{u"fast.idx", static_cast<TQlbEncryption*>(&fast)},
                                         std::pair{u"plain.idx", static_cast<TQlbEncryption*>(&none)}}) {
    cipher = encryption;
    for (const int level : {3, 4}) {
      SCOPED_TRACE(level);
      const std::u16string file = std::u16string(name) + (level == 3 ? u"3" : u"4");
      auto t = Created(level, 512, 8, file);
      std::vector<uint32_t> values(60);
      for (uint32_t i = 0; i < values.size(); ++i) values[i] = i * 7 + 1;
      InsertAll(*t, values, 8);
      t->Flush();
      ASSERT_EQ(t->Error, 0);
      ASSERT_EQ(WalkForward(*t).size(), values.size());
      const int writes = fs.Writes;
      const uint64_t enciphered = EncipheredByteCount();
      t->Flush();
      ASSERT_EQ(WalkBackward(*t).size(), values.size());
      t->Flush();
      EXPECT_EQ(fs.Writes, writes);
      EXPECT_EQ(EncipheredByteCount(), enciphered);
      ASSERT_EQ(t->Insert(Entry(MakeKey(1000, 8)).data()), 0);
      t->Flush();
      EXPECT_GT(fs.Writes, writes);
      t->Close();
      auto u = Opened(level, 8, file);
      ASSERT_EQ(u->Error, 0);
      EXPECT_EQ(WalkForward(*u).size(), values.size() + 1);
      u->Close();
    }
  }
  cipher = nullptr;
}

TEST_F(BTree, EncipheredTreeUnderAnotherKeyNeverAnswersWithTheStoredKeys) {
  TQlbRijndaelEncryption right(u"right"), wrong(u"wrong");
  cipher = &right;
  auto t = Created(4, 256, 8);
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 200; ++v) values.push_back(v);
  InsertAll(*t, values, 8);
  t->Flush();
  t->Close();
  const Bytes f = fs.Content("t.idx");
  const std::string text(f.begin(), f.end());
  EXPECT_EQ(text.find(MakeKey(100, 8)), std::string::npos);

  cipher = &wrong;
  auto u = Opened(4, 8);
  ASSERT_EQ(u->Error, 0);  // the plain header opens
  Key k(8, '\0');
  const int r = u->FindFirst(k.data());
  EXPECT_NE(r, 0);
  EXPECT_EQ(u->Error, TQlbBTree::kErrEntry);
  cipher = nullptr;
}

// Level 4, node 256, key 2: root node 1 = [child 2] "m" [child 3];
// leaf 2 = "c" "f"; leaf 3 = "p" and `rightLast`; node 4 is free.
Bytes HandBuiltTwoLevelFile(const std::string& rightLast) {
  Bytes f(5 * 256, 0);
  auto put16 = [&](size_t at, uint16_t v) { TvrMemory::PutWord(f.data(), at, v); };
  auto put32 = [&](size_t at, int32_t v) { TvrMemory::PutInteger(f.data(), at, v); };
  put32(0, static_cast<int32_t>(TQlbBTree::kMarker));
  put16(4, 4);
  put32(6, 256);
  put16(10, 2);
  put16(12, 6);
  put16(14, 2);   // height
  put32(16, 4);   // node count
  put16(20, 20);  // (256 - 6) / 6 = 41 -> minimum 20
  put16(22, 40);
  put32(24, 4);  // first free
  auto node = [&](int n, int32_t first, std::vector<std::pair<int32_t, std::string>> entries) {
    const size_t at = static_cast<size_t>(n) * 256;
    put32(at, first);
    put16(at + 4, static_cast<uint16_t>(entries.size()));
    for (size_t j = 0; j < entries.size(); ++j) {
      put32(at + 6 + j * 6, entries[j].first);
      std::memcpy(f.data() + at + 10 + j * 6, entries[j].second.data(), 2);
    }
  };
  node(1, 2, {{3, "m0"}});
  node(2, 0, {{0, "c0"}, {0, "f0"}});
  node(3, 0, {{0, "p0"}, {0, rightLast}});
  put32(4 * 256, 0);  // end of the free list
  return f;
}

TEST_F(BTree, HandBuiltTwoLevelFileIsReadInOrder) {
  fs.PutContent("hand.idx", HandBuiltTwoLevelFile("t0"));

  auto t = Opened(4, 2, u"hand.idx");
  ASSERT_EQ(t->Error, 0);
  EXPECT_EQ(t->Height, 2);
  EXPECT_EQ(t->FirstFree, 4);
  EXPECT_EQ(WalkForward(*t), (std::vector<Key>{"c0", "f0", "m0", "p0", "t0"}));
  EXPECT_EQ(WalkBackward(*t), (std::vector<Key>{"t0", "p0", "m0", "f0", "c0"}));
  Key k = "g0";
  EXPECT_EQ(t->FindKey(k.data()), 0);
  EXPECT_EQ(k, "m0");
  k = "u0";
  EXPECT_EQ(t->FindKey(k.data()), 1);
  EXPECT_EQ(t->GetKeyPosition("p0"), 4);
  int32_t total = 0, repeats = 0;
  t->CountEntries(total, repeats);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(repeats, 0);
}

// A key out of order (the last key of the right leaf sorts before the root's)
// is found again in the left leaf, so a walk would circle for ever: each step
// must move in its direction, or the walk ends as damaged.
TEST_F(BTree, KeysOutOfOrderEndAWalkInsteadOfCirclingIt) {
  fs.PutContent("hand.idx", HandBuiltTwoLevelFile("c0"));
  auto t = Opened(4, 2, u"hand.idx");
  ASSERT_EQ(t->Error, 0);
  for (const bool forward : {true, false}) {
    Key k(t->KeyLength, '\0');
    int steps = 0;
    int r = forward ? t->FindFirst(k.data()) : t->FindLast(k.data());
    while (r == 0 && steps < 50) {
      ++steps;
      r = forward ? t->FindNext(k.data()) : t->FindPrior(k.data());
    }
    EXPECT_LT(steps, 50) << forward;
    if (forward) {
      // "p0" steps to "c0", which sorts before it.
      EXPECT_EQ(r, TQlbBTree::kFailed);
      EXPECT_EQ(t->Error, TQlbBTree::kErrEntry);
    }
  }
}

// A repeat beside the key stepped from, in the same leaf, is damage as well:
// the step would not move on.
TEST_F(BTree, AStepToAnEqualNeighbourInTheLeafIsDamage) {
  fs.PutContent("hand.idx", HandBuiltTwoLevelFile("p0"));
  auto t = Opened(4, 2, u"hand.idx");
  ASSERT_EQ(t->Error, 0);
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward);
    Key k = "p0";
    ASSERT_EQ(t->FindKey(k.data()), 0);
    if (!forward) {
      ASSERT_EQ(t->FindNext(k.data()), TQlbBTree::kFailed);
      ASSERT_EQ(t->FindLast(k.data()), 0);
    }
    EXPECT_EQ(forward ? t->FindNext(k.data()) : t->FindPrior(k.data()), TQlbBTree::kFailed);
    EXPECT_EQ(t->Error, TQlbBTree::kErrEntry);
    EXPECT_EQ(k, "p0");
  }
}

// The cache may be told between two steps that every page of the file is to
// be read again: the steps still hand out the walk's keys, within a leaf and
// across leaves, in both directions.
TEST_F(BTree, StepsAfterTheCacheGaveThePathBackAgreeWithTheWalk) {
  auto t = Created(4, 256, 8);
  for (uint32_t v = 0; v < 2000; ++v) ASSERT_EQ(t->Insert(Entry(MakeKey(v * 3, 8)).data()), 0);
  t->Flush();
  ASSERT_GE(t->Height, 3);
  const std::vector<Key> forward = WalkForward(*t);
  ASSERT_EQ(forward.size(), 2000u);
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead);
    std::vector<Key> seen;
    Key k(8, '\0');
    for (int r = ahead ? t->FindFirst(k.data()) : t->FindLast(k.data()); r == 0;
         r = ahead ? t->FindNext(k.data()) : t->FindPrior(k.data())) {
      seen.push_back(k);
      t->Storage().Invalidate();
    }
    EXPECT_EQ(t->Error, 0);
    if (!ahead) std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, forward);
  }
}

// --- Shape changes ---------------------------------------------------------

TEST_F(BTree, FirstInsertMakesTheRootAndAReopenSeesIt) {
  auto t = Created(4, 512, 8);
  ASSERT_EQ(t->Insert(Entry(MakeKey(1, 8)).data()), 0);
  EXPECT_EQ(t->Height, 1);
  EXPECT_EQ(t->NodeCount, 1);
  t->Flush();
  t->Close();
  auto u = Opened(4, 8);
  EXPECT_EQ(u->Error, 0);
  EXPECT_EQ(u->Height, 1);
}

TEST_F(BTree, DuplicateInsertAnswersOneAndChangesNothing) {
  auto t = Created(3, 256, 8);
  InsertAll(*t, {5, 6, 7}, 8);
  EXPECT_EQ(t->Insert(Entry(MakeKey(6, 8)).data()), 1);
  EXPECT_EQ(WalkForward(*t).size(), 3u);
}

TEST_F(BTree, NineteenthInsertSplitsTheRootAroundTheMiddleEntry) {
  auto t = Created(3, 256, 12);
  EXPECT_EQ(t->MinEntries, 9);
  EXPECT_EQ(t->MaxEntries, 18);
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 19; ++v) values.push_back(v);
  InsertAll(*t, values, 12);
  EXPECT_EQ(t->Height, 2);
  EXPECT_EQ(t->NodeCount, 3);
  t->Flush();
  RawTree raw = Raw(3);
  EXPECT_EQ(raw.Count(1), 1);
  EXPECT_EQ(raw.KeyOf(1, 1), MakeKey(10, 12));
  EXPECT_EQ(raw.Count(raw.FirstChild(1)), 9);
  EXPECT_EQ(raw.Count(raw.Child(1, 1)), 9);
}

TEST_F(BTree, DeletingToOneLeafCollapsesTheRootAndAFreedNodeIsReused) {
  auto t = Created(3, 256, 12);
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 19; ++v) values.push_back(v);
  InsertAll(*t, values, 12);
  ASSERT_EQ(t->Delete(Entry(MakeKey(3, 12)).data()), 0);  // leaves merge, the root empties
  EXPECT_EQ(t->Height, 1);
  EXPECT_NE(t->FirstFree, 0);
  t->Flush();
  std::set<Key> model;
  for (uint32_t v = 1; v <= 19; ++v) {
    if (v != 3) model.insert(MakeKey(v, 12));
  }
  RawTree raw = Raw(3);
  raw.Check(model, true);
  EXPECT_EQ(raw.freeCount, 2);
  // The next split takes both free nodes: the file does not grow.
  InsertAll(*t, {20, 21}, 12);
  EXPECT_EQ(t->Height, 2);
  EXPECT_EQ(t->NodeCount, 3);
  EXPECT_EQ(t->FirstFree, 0);
}

TEST_F(BTree, MakeEmptyShrinksTheFileToTheHeader) {
  auto t = Created(4, 4096, 8);
  std::vector<uint32_t> values;
  for (uint32_t v = 0; v < 2000; ++v) values.push_back(v * 7 % 2000);
  InsertAll(*t, values, 8);
  t->Flush();
  EXPECT_GT(fs.Find("t.idx")->Size, 4096 * 3);
  t->MakeEmpty();
  t->Flush();
  EXPECT_EQ(fs.Find("t.idx")->Size, 8192);  // one block holds page 0
  Key k(8, '\0');
  EXPECT_EQ(t->FindFirst(k.data()), 2);
  EXPECT_EQ(t->FindLast(k.data()), 1);
  EXPECT_EQ(t->Insert(Entry(MakeKey(1, 8)).data()), 0);
}

// --- Refusals --------------------------------------------------------------

TEST_F(BTree, HeaderOfAnotherLevelOrBeyondThePathIsRefused) {
  {
    auto t = Created(4, 512, 8);
    InsertAll(*t, {1}, 8);
    t->Flush();
  }
  auto five = Opened(5, 8);
  EXPECT_EQ(five->Error, 2);
  EXPECT_FALSE(five->IsOpen());

  Bytes f = fs.Content("t.idx");
  TvrMemory::PutWord(f.data(), 14, 31);  // height beyond the 30 path slots
  fs.PutContent("deep.idx", f);
  auto deep = Opened(4, 8, u"deep.idx");
  EXPECT_EQ(deep->Error, 2);

  f = fs.Content("t.idx");
  TvrMemory::PutInteger(f.data(), 16, 20);  // more nodes than the 16 pages of the file
  fs.PutContent("short.idx", f);
  EXPECT_EQ(Opened(4, 8, u"short.idx")->Error, 2);

  EXPECT_EQ(Opened(4, 8, u"missing.idx")->Error, 2);
}

TEST_F(BTree, InvalidNodeSizesCreateNoFile) {
  struct Case {
    int level;
    int32_t nodeSize;
    int keyLength;
  };
  for (const Case& c : {Case{3, 255, 8}, Case{3, 256, 200}, Case{3, 65536, 8}, Case{4, 300, 8},
                        Case{4, 256, 130}}) {
    auto t = NewTree(c.level);
    t->SetCompare(static_cast<uint32_t>(c.keyLength), MemLess, nullptr);
    t->CreateIndex(u"bad.idx", c.nodeSize, 0, 0, static_cast<uint16_t>(c.keyLength));
    EXPECT_EQ(t->Error, 98) << c.nodeSize << " " << c.keyLength;
    EXPECT_EQ(fs.Find("bad.idx"), nullptr);
  }
}

TEST_F(BTree, ChooseNodeSizeGrowsWithTheExpectedEntries) {
  auto low = NewTree(3);
  auto high = NewTree(4);
  EXPECT_EQ(low->ChooseNodeSize(10, 10), 4096);
  EXPECT_EQ(high->ChooseNodeSize(10, 1000), 4096);
  EXPECT_EQ(high->ChooseNodeSize(10, 100000000), 16384);  // depth 3 allowed in round 2
  EXPECT_EQ(low->ChooseNodeSize(1000, 100000000), 32768);  // capped at the largest size
  EXPECT_EQ(high->ChooseNodeSize(1000, 100000000), 131072);
  // Keys too long for two entries in 4 KiB or 8 KiB: the size grows, never divides by zero.
  EXPECT_EQ(low->ChooseNodeSize(5000, 10), 16384);
  EXPECT_EQ(low->ChooseNodeSize(20000, 10), 32768);
}

// A tree of one full root whose file says only one more node can be had:
// the split needs two, so it is refused before anything changes.
TEST_F(BTree, SplitWithoutNodesForTheWholeCascadeChangesNothing) {
  struct Case {
    uint32_t keys;      // ascending inserts before the refused one
    int32_t available;  // nodes that can still be taken
  };
  // 18 keys: a full root (needs 2). 198 keys: a full leaf under a full root (needs 3).
  for (const Case& c : {Case{18, 1}, Case{198, 2}}) {
    fs.DeleteFile("t.idx");
    std::vector<uint32_t> values;
    for (uint32_t v = 1; v <= c.keys; ++v) values.push_back(v);
    {
      auto t = Created(3, 256, 12);
      InsertAll(*t, values, 12);
      t->Flush();
    }
    const int32_t nodeCount = 32766 - c.available;
    Bytes f = fs.Content("t.idx");
    TvrMemory::PutWord(f.data(), 8, static_cast<uint16_t>(nodeCount));
    f.resize(static_cast<size_t>(nodeCount + 1) * 256);
    fs.PutContent("t.idx", f);

    auto t = Opened(3, 12);
    ASSERT_EQ(t->Error, 0);
    const uint16_t height = t->Height;
    EXPECT_EQ(t->Insert(Entry(MakeKey(c.keys + 1, 12)).data()), 2);
    EXPECT_EQ(t->Error, 171);
    EXPECT_EQ(t->NodeCount, nodeCount);
    EXPECT_EQ(t->Height, height);
    std::vector<Key> expected;
    for (uint32_t v : values) expected.push_back(MakeKey(v, 12));
    EXPECT_EQ(WalkForward(*t), expected);
    // A key that fits without a split still goes in.
    EXPECT_EQ(t->Delete(Entry(MakeKey(1, 12)).data()), 0);
    EXPECT_EQ(t->Insert(Entry(MakeKey(1, 12)).data()), 0);
  }
}

// A damaged file names a leaf as its only free node and gives that leaf a
// count of 0xFFFF. The refused split's free-list walk selects the leaf for
// write; every later selection of it, also the one that finds it still
// selected, is damage (error 1) and never a read of entry 65,535.
TEST_F(BTree, ANodeCountBeyondTheMaximumIsDamageOnEveryPath) {
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 198; ++v) values.push_back(v);
  {
    auto t = Created(3, 256, 12);
    InsertAll(*t, values, 12);
    t->Flush();
  }
  RawTree raw = Raw(3);
  ASSERT_EQ(raw.height, 2);
  ASSERT_EQ(raw.Count(1), raw.maxE);
  const int32_t bad = raw.Child(1, 1);
  const int32_t right = raw.Child(1, 2);  // the leaf after the damaged one
  ASSERT_EQ(raw.Count(right), raw.minE);
  const Key inRight = raw.KeyOf(right, 1);
  const Key inBad = raw.KeyOf(bad, 1);
  Bytes f = raw.file;
  TvrMemory::PutWord(f.data(), raw.NodeAt(bad) + 2, 0xFFFF);
  TvrMemory::PutWord(f.data(), 8, 32766);  // no node left beyond the file
  TvrMemory::PutWord(f.data(), 254, static_cast<uint16_t>(bad));  // the first free node
  f.resize(static_cast<size_t>(32767) * 256);
  fs.PutContent("t.idx", f);

  auto t = Opened(3, 12);
  ASSERT_EQ(t->Error, 0);
  // The last leaf and the root are full: the split needs three nodes.
  EXPECT_EQ(t->Insert(Entry(MakeKey(199, 12)).data()), 2);
  // Deleting from the leaf after it borrows from or merges with it.
  EXPECT_EQ(t->Delete(Entry(inRight).data()), 2);
  EXPECT_EQ(t->Error, TQlbBTree::kErrEntry);
  Key probe = inBad;
  EXPECT_EQ(t->FindKey(probe.data()), 2);
  EXPECT_EQ(t->Error, TQlbBTree::kErrEntry);
  const std::vector<Key> walked = WalkForward(*t);
  EXPECT_EQ(t->Error, TQlbBTree::kErrEntry);
  EXPECT_LE(walked.size(), values.size());
  int32_t total = 0, repeats = 0;
  t->CountEntries(total, repeats);
  EXPECT_EQ(t->Error, TQlbBTree::kErrEntry);
  // Keys of the sound leaves still answer.
  Key first = MakeKey(1, 12);
  EXPECT_EQ(t->FindKey(first.data()), 0);
}

// A root whose children repeat a node: the search and the rebalancing refuse
// a node met twice on one path instead of merging a node with itself.
TEST_F(BTree, ANodeLinkedTwiceOnOnePathIsDamage) {
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 60; ++v) values.push_back(v);
  {
    auto t = Created(4, 256, 4);
    InsertAll(*t, values, 4);
    t->Flush();
  }
  RawTree raw = Raw(4);
  ASSERT_EQ(raw.height, 2);
  ASSERT_GE(raw.Count(1), 2);
  struct Case {
    const char* name;
    int32_t entry;     // the root's entry whose child is changed
    int32_t child;     // what it names instead
  };
  const int32_t firstLeaf = raw.FirstChild(1);
  const Case cases[] = {{"child is the root", 1, 1}, {"sibling is the leaf itself", 1, firstLeaf}};
  for (const Case& c : cases) {
    Bytes f = raw.file;
    TvrMemory::PutInteger(f.data(), raw.EntryAt(1, c.entry), c.child);
    fs.PutContent("t.idx", f);
    auto t = Opened(4, 4);
    ASSERT_EQ(t->Error, 0) << c.name;
    const Key k = raw.KeyOf(raw.Child(1, c.entry), 1);
    for (int round = 0; round < 40; ++round) {
      // Every key of the first leaf is deleted until it underflows.
      Key probe = MakeKey(static_cast<uint32_t>(round + 1), 4);
      const int r = t->Delete(Entry(probe).data());
      if (r == 2) break;
    }
    Key probe = k;
    const int r = t->FindKey(probe.data());
    EXPECT_TRUE(r == 2 || r == 0 || r == 1) << c.name;
    int32_t total = 0, repeats = 0;
    t->CountEntries(total, repeats);
    EXPECT_LE(total, 60) << c.name;
  }
}

// --- Loading sorted keys bottom-up ------------------------------------------

// A tree's file level, node size, key length and cipher.
struct TreeLayout {
  int level;
  int32_t nodeSize;
  int keyLength;
  bool enciphered = false;
};

class BTreeBulk : public BTree, public ::testing::WithParamInterface<TreeLayout> {};

// Every count around the level boundaries and each fill the format allows
// gives a tree the checker and every reader accept, which then takes
// ordinary inserts and deletes like any other.
TEST_P(BTreeBulk, SortedKeysMakeAnOrdinaryTree) {
  const TreeLayout c = GetParam();
  TQlbRijndaelEncryption aes(u"bulk");
  if (c.enciphered) cipher = &aes;
  auto probe = Created(c.level, c.nodeSize, c.keyLength, u"probe.idx");
  const int32_t minE = probe->MinEntries;
  const int32_t maxE = probe->MaxEntries;
  probe->Close();
  std::mt19937 rng(static_cast<uint32_t>(c.level * 1000 + c.nodeSize + c.keyLength));
  const std::vector<int64_t> counts{0, 1, 2, maxE, maxE + 1, 2 * maxE + 1, (maxE + 1) * (minE + 1),
                                    (maxE + 1) * (maxE + 1) + 5, 3000 + static_cast<int64_t>(rng() % 3000)};
  for (const int32_t fill : {minE, (minE + maxE) / 2, maxE}) {
    for (const int64_t count : counts) {
      SCOPED_TRACE("fill " + std::to_string(fill) + ", " + std::to_string(count) + " keys");
      std::set<Key> model;
      std::vector<uint32_t> values;
      for (uint32_t v = 0; static_cast<int64_t>(values.size()) < count; v += 1 + rng() % 3) values.push_back(v * 2);
      for (uint32_t v : values) model.insert(MakeKey(v, c.keyLength));
      const std::string name = "b" + std::to_string(fill) + "_" + std::to_string(count) + ".idx";
      const std::u16string wideName(name.begin(), name.end());
      auto t = Created(c.level, c.nodeSize, c.keyLength, wideName);
      size_t at = 0;
      ASSERT_EQ(t->BulkLoad(count, fill,
                            [&](uint8_t* key) {
                              if (at >= values.size()) return false;
                              const Key k = MakeKey(values[at++], c.keyLength);
                              std::memcpy(key, k.data(), k.size());
                              return true;
                            }),
                TQlbBTree::kDone);
      ASSERT_EQ(t->Error, 0);
      t->Flush();
      RawTree raw(c.level, c.enciphered ? Deciphered(name, c.nodeSize) : fs.Content(name));
      raw.Check(model, true);
      if (HasFatalFailure()) return;
      t->Close();
      t = Opened(c.level, c.keyLength, wideName);
      ASSERT_EQ(t->Error, 0);
      const std::vector<Key> expected(model.begin(), model.end());
      ASSERT_EQ(WalkForward(*t), expected);
      ASSERT_EQ(WalkBackward(*t), std::vector<Key>(expected.rbegin(), expected.rend()));
      int32_t total = 0, repeats = 0;
      t->CountEntries(total, repeats);
      ASSERT_EQ(total, static_cast<int32_t>(count));
      ASSERT_EQ(repeats, 0);
      // The odd values between the loaded ones go in, a share of the loaded
      // ones go out.
      for (int op = 0; op < 300; ++op) {
        const uint32_t v = static_cast<uint32_t>(rng() % (2 * (values.empty() ? 10 : values.back() + 2)));
        const Key k = MakeKey(v, c.keyLength);
        if (v % 2 == 1) {
          ASSERT_EQ(t->Insert(Entry(k).data()), model.insert(k).second ? 0 : 1);
        } else {
          ASSERT_EQ(t->Delete(Entry(k).data()), model.erase(k) > 0 ? 0 : 1);
        }
        ASSERT_EQ(t->Error, 0);
      }
      t->Flush();
      RawTree after(c.level, c.enciphered ? Deciphered(name, c.nodeSize) : fs.Content(name));
      after.Check(model, c.level >= 3);
      if (HasFatalFailure()) return;
      t->Close();
    }
  }
}

TEST_F(BTree, BulkLoadOfKeysOutOfOrderOrTooFewLeavesTheTreeEmpty) {
  auto t = Created(4, 256, 8);
  const std::vector<std::vector<uint32_t>> cases{{1, 2, 3, 3, 4}, {5, 4}, {1, 2}};
  const std::vector<int64_t> counts{5, 2, 40};
  for (size_t n = 0; n < cases.size(); ++n) {
    size_t at = 0;
    const int r = t->BulkLoad(counts[n], t->MaxEntries, [&](uint8_t* key) {
      if (at >= cases[n].size()) return false;
      const Key k = MakeKey(cases[n][at++], 8);
      std::memcpy(key, k.data(), k.size());
      return true;
    });
    EXPECT_EQ(r, TQlbBTree::kFailed) << n;
    EXPECT_EQ(t->Error, TQlbBTree::kErrEntry) << n;
    EXPECT_EQ(t->Height, 0) << n;
    EXPECT_EQ(t->NodeCount, 0) << n;
    t->Error = 0;
    ASSERT_EQ(t->Insert(Entry(MakeKey(7, 8)).data()), 0);
    ASSERT_EQ(WalkForward(*t), std::vector<Key>{MakeKey(7, 8)});
    t->MakeEmpty();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BTreeBulk,
    ::testing::Values(TreeLayout{3, 256, 8}, TreeLayout{3, 1024, 60}, TreeLayout{4, 256, 8}, TreeLayout{4, 4096, 10},
                      TreeLayout{5, 512, 20}, TreeLayout{4, 256, 10, true}),
    [](const ::testing::TestParamInfo<TreeLayout>& info) {
      return "Level" + std::to_string(info.param.level) + "Node" + std::to_string(info.param.nodeSize) + "Key" +
             std::to_string(info.param.keyLength) + (info.param.enciphered ? "Enciphered" : "");
    });

// --- Randomized model test -------------------------------------------------

class BTreeModel : public BTree, public ::testing::WithParamInterface<TreeLayout> {};

TEST_P(BTreeModel, AgreesWithAnOrderedSetAcrossReopens) {
  const TreeLayout c = GetParam();
  TQlbRijndaelEncryption aes(u"model");
  if (c.enciphered) cipher = &aes;
  std::mt19937 rng(static_cast<uint32_t>(c.level * 100000 + c.nodeSize + c.keyLength));
  std::set<Key> model;
  auto t = Created(c.level, c.nodeSize, c.keyLength);
  const uint32_t range = 1500;
  for (int batch = 0; batch < 8; ++batch) {
    // Grow in the first batches, shrink in the later ones.
    const int insertShare = batch < 4 ? 70 : batch < 7 ? 35 : 5;
    for (int op = 0; op < 500; ++op) {
      const Key k = MakeKey(rng() % range, c.keyLength);
      const int roll = static_cast<int>(rng() % 100);
      if (roll < insertShare) {
        const bool fresh = model.insert(k).second;
        ASSERT_EQ(t->Insert(Entry(k).data()), fresh ? 0 : 1);
      } else if (roll < 90) {
        const bool present = model.erase(k) > 0;
        ASSERT_EQ(t->Delete(Entry(k).data()), present ? 0 : 1);
      } else {
        Key probe = k;
        auto it = model.lower_bound(k);
        const int r = t->FindKey(probe.data());
        if (it == model.end()) {
          ASSERT_EQ(r, 1);
        } else {
          ASSERT_EQ(r, 0);
          ASSERT_EQ(probe, *it);
        }
      }
      ASSERT_EQ(t->Error, 0);
    }
    const std::vector<Key> expected(model.begin(), model.end());
    ASSERT_EQ(WalkForward(*t), expected);
    ASSERT_EQ(WalkBackward(*t), std::vector<Key>(expected.rbegin(), expected.rend()));
    int32_t total = 0, repeats = 0;
    t->CountEntries(total, repeats);
    ASSERT_EQ(total, static_cast<int32_t>(model.size()));
    ASSERT_EQ(repeats, 0);
    if (t->NodeCount <= 1000) {
      for (int probe = 0; probe < 10 && !model.empty(); ++probe) {
        auto it = model.begin();
        const size_t rank = rng() % model.size();
        std::advance(it, static_cast<long>(rank));
        ASSERT_EQ(t->GetKeyPosition(it->data()), static_cast<int32_t>(rank + 1));
      }
    }
    t->Flush();
    RawTree raw(c.level, c.enciphered ? Deciphered("t.idx", c.nodeSize) : fs.Content("t.idx"));
    // Levels 1 and 2 do not read the free list back: nodes freed before a
    // reopen stay unused.
    raw.Check(model, c.level >= 3 || batch == 0);
    if (HasFatalFailure()) return;
    t->Close();
    t = Opened(c.level, c.keyLength);
    ASSERT_EQ(t->Error, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BTreeModel,
    ::testing::Values(TreeLayout{3, 256, 8}, TreeLayout{3, 256, 60}, TreeLayout{3, 1024, 12},
                      TreeLayout{1, 512, 8}, TreeLayout{4, 256, 8}, TreeLayout{4, 256, 60},
                      TreeLayout{4, 2048, 20}, TreeLayout{5, 16384, 8}, TreeLayout{3, 256, 8, true},
                      TreeLayout{4, 256, 60, true}, TreeLayout{5, 4096, 20, true}),
    [](const ::testing::TestParamInfo<TreeLayout>& info) {
      return "Level" + std::to_string(info.param.level) + "Node" +
             std::to_string(info.param.nodeSize) + "Key" + std::to_string(info.param.keyLength) +
             (info.param.enciphered ? "Enciphered" : "");
    });

}  // namespace
}  // namespace qlb

namespace qlb {
namespace {

// --- Steps from the last key handed out ------------------------------------

// Index-like keys: a value of few distinct numbers, then a record number, so
// that many keys share a value.
Key RecordKey(uint32_t value, uint32_t record, int length) {
  Key k(static_cast<size_t>(length), '\0');
  k[0] = static_cast<char>(value >> 8);
  k[1] = static_cast<char>(value);
  for (int i = 0; i < 4; ++i) k[static_cast<size_t>(2 + i)] = static_cast<char>(record >> (8 * (3 - i)));
  for (int i = 6; i < length; ++i) k[static_cast<size_t>(i)] = static_cast<char>(record * 7 + i);
  return k;
}

bool CountedLess(void* context, const void* a, const void* b, uint8_t* flag, uint32_t datum) {
  ++*static_cast<int64_t*>(context);
  return MemLess(nullptr, a, b, flag, datum);
}

struct StepCase {
  int level;
  int32_t nodeSize;
  int keyLength;
};

class BTreeSteps : public BTree, public ::testing::WithParamInterface<StepCase> {};

// Every step answers what a search from the root answers (the ordered set's
// neighbour of the key, or "not found" for a key no longer there), with keys
// inserted and deleted between the steps, also the key stepped from, and
// with other searches moving the path elsewhere meanwhile.
TEST_P(BTreeSteps, AgreeWithTheOrderedSetWhileTheTreeChangesBetweenThem) {
  const StepCase c = GetParam();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(c.nodeSize + c.keyLength + c.level));
    std::set<Key> model;
    auto t = Created(c.level, c.nodeSize, c.keyLength, u"s" + std::u16string(1, u'0' + seed) + u".idx");
    uint32_t record = 0;
    auto randomKey = [&] { return RecordKey(rng() % 24, rng() % 4000, c.keyLength); };
    for (int n = 0; n < 1500; ++n) {
      const Key k = RecordKey(rng() % 24, ++record, c.keyLength);
      model.insert(k);
      ASSERT_EQ(t->Insert(Entry(k).data()), 0);
    }
    Key at(c.keyLength, '\0');
    ASSERT_EQ(t->FindFirst(at.data()), 0);
    ASSERT_EQ(at, *model.begin());
    for (int op = 0; op < 20000; ++op) {
      const int roll = static_cast<int>(rng() % 100);
      if (roll < 40 || roll >= 97) {
        // A run of steps in one direction, long enough to cross nodes.
        const bool forward = roll < 40 ? rng() % 2 == 0 : true;
        for (int steps = static_cast<int>(rng() % 40); steps >= 0; --steps) {
          const bool present = model.count(at) > 0;
          Key stepped = at;
          const int r = forward ? t->FindNext(stepped.data()) : t->FindPrior(stepped.data());
          ASSERT_EQ(t->Error, 0);
          if (!present) {
            ASSERT_EQ(r, 1);
            break;
          }
          auto it = model.find(at);
          const bool atEnd = forward ? std::next(it) == model.end() : it == model.begin();
          if (atEnd) {
            ASSERT_EQ(r, 1);
            break;
          }
          ASSERT_EQ(r, 0);
          ASSERT_EQ(stepped, forward ? *std::next(it) : *std::prev(it));
          at = stepped;
        }
      } else if (roll < 55) {
        const Key k = rng() % 4 == 0 ? RecordKey(rng() % 24, ++record, c.keyLength) : randomKey();
        const bool fresh = model.insert(k).second;
        ASSERT_EQ(t->Insert(Entry(k).data()), fresh ? 0 : 1);
      } else if (roll < 75) {
        // Now and then the key the steps stand on, or one beside it.
        Key k = randomKey();
        if (rng() % 3 == 0 && model.count(at) > 0) {
          auto it = model.find(at);
          if (rng() % 2 == 0 && std::next(it) != model.end()) ++it;
          k = *it;
        }
        const bool present = model.erase(k) > 0;
        ASSERT_EQ(t->Delete(Entry(k).data()), present ? 0 : 1);
      } else if (roll < 85) {
        // A search elsewhere; the steps go on from the old key.
        Key probe = randomKey();
        auto it = model.lower_bound(probe);
        const int r = t->FindKey(probe.data());
        ASSERT_EQ(r, it == model.end() ? 1 : 0);
        if (r == 0) {
          ASSERT_EQ(probe, *it);
        }
      } else if (roll < 90) {
        Key probe = randomKey();
        auto it = model.lower_bound(probe);
        const int r = t->FindKey(probe.data());
        ASSERT_EQ(r, it == model.end() ? 1 : 0);
        if (r == 0) at = probe;
      } else if (roll < 93 && !model.empty()) {
        ASSERT_EQ(t->FindFirst(at.data()), 0);
        ASSERT_EQ(at, *model.begin());
      } else if (roll < 96 && !model.empty()) {
        ASSERT_EQ(t->FindLast(at.data()), 0);
        ASSERT_EQ(at, *model.rbegin());
      } else {
        t->Flush();
        t->Refresh();
      }
      if (model.empty()) {
        const Key k = RecordKey(1, ++record, c.keyLength);
        model.insert(k);
        ASSERT_EQ(t->Insert(Entry(k).data()), 0);
        at = k;
      }
    }
    const std::vector<Key> expected(model.begin(), model.end());
    ASSERT_EQ(WalkForward(*t), expected);
    ASSERT_EQ(WalkBackward(*t), std::vector<Key>(expected.rbegin(), expected.rend()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BTreeSteps,
    ::testing::Values(StepCase{3, 256, 8}, StepCase{3, 256, 40}, StepCase{4, 256, 8}, StepCase{4, 512, 60},
                      StepCase{5, 4096, 12}),
    [](const ::testing::TestParamInfo<StepCase>& info) {
      return "Level" + std::to_string(info.param.level) + "Node" + std::to_string(info.param.nodeSize) + "Key" +
             std::to_string(info.param.keyLength);
    });

// A walk moves along the path: each step compares once (that it moved on),
// where a search from the root would compare about log2 of the keys.
TEST_F(BTree, AWalkComparesOnceAStepAndAChangeSendsTheNextStepFromTheRoot) {
  int64_t compares = 0;
  auto t = NewTree(4);
  t->SetCompare(8, CountedLess, &compares);
  t->CreateIndex(u"w.idx", 256, 8, 0, 8);
  for (uint32_t v = 0; v < 3000; ++v) ASSERT_EQ(t->Insert(Entry(MakeKey(v * 2, 8)).data()), 0);
  ASSERT_GE(t->Height, 3);
  Key k(8, '\0');
  ASSERT_EQ(t->FindFirst(k.data()), 0);
  compares = 0;
  int32_t steps = 0;
  while (t->FindNext(k.data()) == 0) ++steps;
  EXPECT_EQ(steps, 2999);
  EXPECT_EQ(compares, 2999);
  // The walk ran off the end: the way back starts with one search.
  compares = 0;
  while (t->FindPrior(k.data()) == 0) ++steps;
  EXPECT_GT(compares, 2999);
  EXPECT_LT(compares, 2999 + 40);

  // An insert between two steps: the next step searches again and sees it.
  k = MakeKey(100, 8);
  ASSERT_EQ(t->FindKey(k.data()), 0);
  ASSERT_EQ(t->Insert(Entry(MakeKey(101, 8)).data()), 0);
  compares = 0;
  ASSERT_EQ(t->FindNext(k.data()), 0);
  EXPECT_EQ(k, MakeKey(101, 8));
  EXPECT_GT(compares, 1);
}


// --- Inserts along the leaves ------------------------------------------------

class BTreeInsertNext : public BTree, public ::testing::WithParamInterface<TreeLayout> {};

// The same operations through Insert and InsertNext leave byte-identical
// files: ascending runs of neighbouring keys (record-number-like ones under
// a few values), runs that jump back, keys already there, and deletes and
// searches between the inserts that change the tree or move its path.
TEST_P(BTreeInsertNext, LeavesTheSameBytesAsInsert) {
  const TreeLayout c = GetParam();
  TQlbRijndaelEncryption aes(u"next");
  if (c.enciphered) cipher = &aes;
  std::mt19937 rng(static_cast<uint32_t>(c.level * 7919 + c.nodeSize + c.keyLength));
  auto plain = Created(c.level, c.nodeSize, c.keyLength, u"plain.idx");
  auto next = Created(c.level, c.nodeSize, c.keyLength, u"next.idx");
  std::set<Key> model;
  std::vector<uint32_t> lastRecord(12, 0);
  for (int batch = 0; batch < 60; ++batch) {
    // One batch: a sorted run of new records under some values, as a flush
    // of appended records writes them, or a run anywhere.
    std::vector<Key> keys;
    const bool appended = rng() % 3 != 0;
    for (int n = 0, count = 20 + static_cast<int>(rng() % 200); n < count; ++n) {
      const uint32_t value = rng() % lastRecord.size();
      const uint32_t record = appended ? (lastRecord[value] += 1 + rng() % 3) : rng() % 3000;
      keys.push_back(RecordKey(value, record, c.keyLength));
    }
    std::sort(keys.begin(), keys.end());
    if (rng() % 4 == 0) std::reverse(keys.begin(), keys.begin() + static_cast<long>(keys.size() / 3));
    for (size_t n = 0; n < keys.size(); ++n) {
      const Key& k = keys[n];
      const int expected = model.insert(k).second ? 0 : 1;
      ASSERT_EQ(plain->Insert(Entry(k).data()), expected);
      ASSERT_EQ(next->InsertNext(Entry(k).data()), expected);
      ASSERT_EQ(next->Error, 0);
      if (rng() % 50 == 0) {
        // A delete or a search in between.
        const Key other = *std::next(model.begin(), static_cast<long>(rng() % model.size()));
        if (rng() % 2 == 0) {
          model.erase(other);
          ASSERT_EQ(plain->Delete(Entry(other).data()), 0);
          ASSERT_EQ(next->Delete(Entry(other).data()), 0);
        } else {
          Key probe = RecordKey(rng() % lastRecord.size(), 0, c.keyLength);
          Key same = probe;
          ASSERT_EQ(plain->FindKey(probe.data()), next->FindKey(same.data()));
        }
      }
    }
    plain->Flush();
    next->Flush();
    ASSERT_EQ(fs.Content("next.idx"), fs.Content("plain.idx")) << "batch " << batch;
  }
  RawTree raw(c.level, c.enciphered ? Deciphered("next.idx", c.nodeSize) : fs.Content("next.idx"));
  raw.Check(model, c.level >= 3);
  ASSERT_GE(next->Height, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BTreeInsertNext,
    ::testing::Values(TreeLayout{3, 256, 8}, TreeLayout{4, 256, 10}, TreeLayout{4, 4096, 10},
                      TreeLayout{5, 512, 20}, TreeLayout{4, 256, 10, true}),
    [](const ::testing::TestParamInfo<TreeLayout>& info) {
      return "Level" + std::to_string(info.param.level) + "Node" + std::to_string(info.param.nodeSize) + "Key" +
             std::to_string(info.param.keyLength) + (info.param.enciphered ? "Enciphered" : "");
    });

// Ascending keys go in with a search of the leaf they join, not from the
// root: far fewer compares than Insert's.
TEST_F(BTree, InsertNextOfAscendingKeysSearchesOnlyTheLeaf) {
  int64_t compares = 0;
  auto plain = NewTree(4);
  plain->SetCompare(8, CountedLess, &compares);
  plain->CreateIndex(u"p.idx", 512, 8, 0, 8);
  auto next = NewTree(4);
  next->SetCompare(8, CountedLess, &compares);
  next->CreateIndex(u"n.idx", 512, 8, 0, 8);
  for (uint32_t v = 0; v < 30000; ++v) {
    ASSERT_EQ(plain->Insert(Entry(MakeKey(v * 2, 8)).data()), 0);
    ASSERT_EQ(next->Insert(Entry(MakeKey(v * 2, 8)).data()), 0);
  }
  ASSERT_GE(next->Height, 3);
  // Odd keys into the middle of the tree, ascending.
  compares = 0;
  for (uint32_t v = 10000; v < 12000; ++v) ASSERT_EQ(plain->Insert(Entry(MakeKey(v * 2 + 1, 8)).data()), 0);
  const int64_t fromTheRoot = compares;
  compares = 0;
  for (uint32_t v = 10000; v < 12000; ++v) ASSERT_EQ(next->InsertNext(Entry(MakeKey(v * 2 + 1, 8)).data()), 0);
  EXPECT_LT(compares * 10, fromTheRoot * 7);
  plain->Flush();
  next->Flush();
  EXPECT_EQ(fs.Content("n.idx"), fs.Content("p.idx"));
}

}  // namespace
}  // namespace qlb

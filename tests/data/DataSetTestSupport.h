// An in-memory dataset over a vector of rows, for the tests of the dataset
// base and of what builds on it (data sources, links, parameters).
//
// A record image of the memory dataset is, per field definition in order,
// one null byte (1 = has a value) and the field buffer form; the buffer
// adds the calculated fields, then a 4-byte bookmark (the row id) and the
// bookmark flag.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/DataSetBase_dataset.h"

namespace qlb::data::dstest {

// Keeps records as byte images in a vector and serves them to the TDataSet base through its
// virtual methods. The column list fixes the layout, so whatever writes or reads an image must use
// the same sizes and offsets worked out from it. A fetch moves the cursor, copies a row's image
// into the base's buffer and puts the row id behind it as the bookmark. Posting, deleting and
// jumping to a bookmark find the row again by that id, because indexes shift when rows come and
// go.
struct TMemColumn {
  std::string Name;
  TFieldType Type;
  int32_t Size;
};

// A memory stream that hands its bytes back when it goes, if written.
class TBlobStream : public TvrMemoryStream {
 public:
  TBlobStream(std::vector<uint8_t>& target, bool writeBack) : target_(target), writeBack_(writeBack) {}
  // The whole content replaces the target, so a write stream closed without a write empties it.
  // The target is held by reference and must outlive the stream.
  ~TBlobStream() override {
    if (writeBack_) target_.assign(Memory(), Memory() + Size());
  }

 private:
  std::vector<uint8_t>& target_;
  bool writeBack_;
};

class TMemDataSet : public TDataSet {
 public:
  TMemDataSet(TComponent* owner, std::vector<TMemColumn> columns) : TDataSet(owner), columns_(std::move(columns)) {}
  // Close has to run in this destructor: once the base destructor is running, virtual calls no
  // longer reach InternalClose and the other overrides here.
  ~TMemDataSet() override {
    Destroying();
    Close();
  }

  // Rows as images; ids stay with their rows.
  struct TRow {
    int32_t Id;
    std::vector<uint8_t> Image;
  };
  std::vector<TRow> Rows;
  // Counts up wherever a row is made and is not set back on a delete, so an old bookmark cannot
  // hit a newer row.
  int32_t NextId = 1;
  bool ReadOnlyData = false;

  // Appends a row behind the dataset's back (column values in order).
  void AddRow(const std::vector<TQlbValue>& values) {
    // The image starts as zeros, so columns without a value are null. There may be fewer values
    // than columns but not more, since PutValue indexes the columns unchecked.
    TRow row{NextId++, std::vector<uint8_t>(static_cast<size_t>(RecordBytes()), 0)};
    for (size_t i = 0; i < values.size(); ++i) PutValue(row.Image.data(), static_cast<int32_t>(i), values[i]);
    Rows.push_back(std::move(row));
  }

  int32_t RowIndexOf(int32_t id) const {
    for (size_t i = 0; i < Rows.size(); ++i)
      if (Rows[i].Id == id) return static_cast<int32_t>(i);
    return -1;
  }

  // The ring as row ids, for checks of its contents.
  std::vector<int32_t> RingIds() {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < RingRecordCount(); ++i) {
      int32_t id = 0;
      std::memcpy(&id, Buffers(i) + InfoOffset(), 4);
      ids.push_back(id);
    }
    return ids;
  }
  using TDataSet::Buffers;
  using TDataSet::GetActiveRecBuf;
  using TDataSet::UpdateCursorPos;

 protected:
  int32_t RecordBytes() const {
    int32_t size = 0;
    for (const auto& column : columns_) size += 1 + ColumnBytes(column);
    return size;
  }
  // Strings include room for the terminator, with two bytes per character in the wide form. Types
  // that are not listed, floats among them, take 8 bytes.
  static int32_t ColumnBytes(const TMemColumn& column) {
    switch (column.Type) {
      case ftString: return column.Size + 1;
      case ftWideString: return (column.Size + 1) * 2;
      case ftSmallint:
      case ftWord:
      case ftBoolean: return 2;
      case ftInteger:
      case ftAutoInc:
      case ftDate:
      case ftTime: return 4;
      default: return 8;
    }
  }
  // Takes a 0-based index, while field numbers start at 1, hence the FieldNo() - 1 of the callers.
  // For an integer, a String 12 and a float the offsets are 0, 5 and 19, and the record has 28
  // bytes.
  int32_t ColumnOffset(int32_t index) const {
    int32_t offset = 0;
    for (int32_t i = 0; i < index; ++i) offset += 1 + ColumnBytes(columns_[static_cast<size_t>(i)]);
    return offset;
  }
  int32_t InfoOffset() { return GetRecordSize() + CalcFieldsSize(); }

  // Writes a value straight into an image, in the field buffer forms.
  void PutValue(uint8_t* image, int32_t index, const TQlbValue& value) {
    const TMemColumn& column = columns_[static_cast<size_t>(index)];
    uint8_t* p = image + ColumnOffset(index);
    std::memset(p, 0, static_cast<size_t>(1 + ColumnBytes(column)));
    if (value.IsNull()) return;
    p[0] = 1;
    switch (column.Type) {
      case ftString: {
        const std::string text = value.AsString();
        // Text longer than the column is cut to Size, which leaves the last byte zero as the
        // terminator.
        std::memcpy(p + 1, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(column.Size)));
        break;
      }
      case ftInteger: {
        const int32_t v = value.AsInt32();
        std::memcpy(p + 1, &v, 4);
        break;
      }
      case ftFloat: {
        const double v = value.AsDouble();
        std::memcpy(p + 1, &v, 8);
        break;
      }
      // FAIL ends just this call, with the null byte already set. A null value of such a type has
      // returned earlier and is accepted.
      default: FAIL() << "no direct writer for this column type";
    }
  }

  TRecordBufferHolder AllocRecordBuffer() override {
    return std::make_unique<uint8_t[]>(static_cast<size_t>(InfoOffset() + 5));
  }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) override {
    (void)doCheck;
    const auto count = static_cast<int32_t>(Rows.size());
    switch (getMode) {
      // The cursor rests at -1 before the first row and at the row count after the last. The test
      // before the step keeps repeated calls from running past the end: with 2 rows they go to 0,
      // 1, then 2 with grEOF, and stay at 2.
      case gmNext:
        if (position_ >= count) return grEOF;
        if (++position_ >= count) return grEOF;
        break;
      case gmPrior:
        if (position_ < 0) return grBOF;
        if (--position_ < 0) return grBOF;
        break;
      case gmCurrent:
        if (position_ < 0) return grBOF;
        if (position_ >= count) return grEOF;
        break;
    }
    const TRow& row = Rows[static_cast<size_t>(position_)];
    std::memcpy(buffer, row.Image.data(), row.Image.size());
    std::memcpy(buffer + InfoOffset(), &row.Id, 4);
    buffer[InfoOffset() + 4] = bfCurrent;
    GetCalcFields(buffer);
    return grOK;
  }
  int32_t GetRecordSize() override { return RecordBytes(); }
  void InternalInitRecord(TRecordBuffer buffer) override {
    std::memset(buffer, 0, static_cast<size_t>(RecordBytes()));
  }
  void InternalOpen() override {
    open_ = true;
    position_ = -1;
    SetBookmarkSize(4);
    // The definitions must be there before default fields are made from them, and the fields
    // before they are bound. InternalClose undoes this in the opposite order.
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
  }
  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
  }
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const auto& column : columns_)
      FieldDefs().Add(column.Name, column.Type,
                      column.Type == ftString || column.Type == ftWideString ? column.Size : 0);
  }
  // Before the first row, not on it, so that the next gmNext delivers row 0. InternalLast does the
  // same past the end for gmPrior.
  void InternalFirst() override { position_ = -1; }
  void InternalLast() override { position_ = static_cast<int32_t>(Rows.size()); }
  void InternalAddRecord(TRecordBuffer buffer, bool append) override {
    TRow row{NextId++, std::vector<uint8_t>(buffer, buffer + RecordBytes())};
    if (append || position_ < 0 || position_ >= static_cast<int32_t>(Rows.size())) {
      Rows.push_back(std::move(row));
      position_ = static_cast<int32_t>(Rows.size()) - 1;
    } else {
      // position_ stays and now points at the new row, the old one having moved up by one.
      Rows.insert(Rows.begin() + position_, std::move(row));
    }
  }
  void InternalPost() override {
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    // An edited row is looked up by the id in its buffer, as position_ may be at another row by
    // then. The id stays and the image is replaced, without the calculated fields.
    if (State() == dsEdit) {
      int32_t id = 0;
      std::memcpy(&id, buffer + InfoOffset(), 4);
      const int32_t index = RowIndexOf(id);
      if (index < 0) DatabaseError("Record not found", this);
      Rows[static_cast<size_t>(index)].Image.assign(buffer, buffer + RecordBytes());
      position_ = index;
      return;
    }
    TRow row{NextId++, std::vector<uint8_t>(buffer, buffer + RecordBytes())};
    int32_t at = static_cast<int32_t>(Rows.size());
    // The bookmark of an inserted record is taken as the row to go in front of. With ids 1, 2, 3
    // and a bookmark of 2, the new row gives 1, 4, 2, 3. With bfEOF, or an id that is gone, it
    // goes to the end.
    if (buffer[InfoOffset() + 4] != bfEOF) {
      int32_t nextId = 0;
      std::memcpy(&nextId, buffer + InfoOffset(), 4);
      if (const int32_t index = RowIndexOf(nextId); index >= 0) at = index;
    }
    Rows.insert(Rows.begin() + at, std::move(row));
    position_ = at;
  }
  void InternalDelete() override {
    int32_t id = 0;
    std::memcpy(&id, ActiveBuffer() + InfoOffset(), 4);
    const int32_t index = RowIndexOf(id);
    if (index < 0) DatabaseError("Record not found", this);
    Rows.erase(Rows.begin() + index);
    // The index now belongs to the following row, or equals the count when the last row went,
    // which gmCurrent reports as grEOF.
    position_ = index;
  }
  void InternalGotoBookmark(const void* bookmark) override {
    int32_t id = 0;
    std::memcpy(&id, bookmark, 4);
    position_ = RowIndexOf(id);
    if (position_ < 0) DatabaseError("Record not found", this);
  }
  void InternalSetToRecord(TRecordBuffer buffer) override { InternalGotoBookmark(buffer + InfoOffset()); }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override {
    return static_cast<TBookmarkFlag>(buffer[InfoOffset() + 4]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override { buffer[InfoOffset() + 4] = value; }
  void GetBookmarkData(TRecordBuffer buffer, void* data) override { std::memcpy(data, buffer + InfoOffset(), 4); }
  void SetBookmarkData(TRecordBuffer buffer, const void* data) override { std::memcpy(buffer + InfoOffset(), data, 4); }
  bool GetCanModify() const override { return !ReadOnlyData; }

 public:
  int32_t GetRecordCount() override {
    CheckActive();
    return static_cast<int32_t>(Rows.size());
  }
  int32_t GetRecNo() override {
    CheckActive();
    TRecordBuffer buffer = GetActiveRecBuf();
    if (buffer == nullptr || State() == dsInsert) return 0;
    int32_t id = 0;
    std::memcpy(&id, buffer + InfoOffset(), 4);
    // Numbers start at 1; a row that is gone gives -1 + 1 = 0, the same as no record.
    return RowIndexOf(id) + 1;
  }
  bool GetFieldData(TField* field, void* buffer) override {
    TRecordBuffer record = GetActiveRecBuf();
    if (record == nullptr) return false;
    if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup)
      return GetCalcFieldData(record, field, buffer);
    if (field->IsBlob()) return !BlobContents[field->FieldName()].empty();
    const uint8_t* p = record + ColumnOffset(field->FieldNo() - 1);
    if (p[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
    return true;
  }
  void SetFieldData(TField* field, const void* buffer) override {
    const TDataSetState state = State();
    if (state != dsEdit && state != dsInsert && state != dsCalcFields)
      DatabaseError("Dataset not in edit or insert mode", this);
    TRecordBuffer record = GetActiveRecBuf();
    if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup) {
      SetCalcFieldData(record, field, buffer);
    } else {
      if (state == dsCalcFields) DatabaseError("Dataset not in edit or insert mode", this);
      // Validated before the image is touched, so that a value refused with an exception leaves
      // the record as it was.
      field->Validate(buffer);
      uint8_t* p = record + ColumnOffset(field->FieldNo() - 1);
      p[0] = buffer != nullptr ? 1 : 0;
      if (buffer != nullptr)
        std::memcpy(p + 1, buffer, static_cast<size_t>(field->DataSize()));
      else
        std::memset(p + 1, 0, static_cast<size_t>(field->DataSize()));
    }
    if (state != dsCalcFields) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
  }
  // One stored content per blob field, whatever the record: enough to see
  // the blob fields' streams and conversions.
  std::map<std::string, std::vector<uint8_t>> BlobContents;
  std::vector<TBlobStreamMode> StreamModes;
  std::unique_ptr<TvrStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override {
    StreamModes.push_back(mode);
    // The stream keeps a reference to the map entry, which std::map leaves in place when other
    // entries are added.
    auto stream = std::make_unique<TBlobStream>(BlobContents[field->FieldName()], mode != bmRead);
    const auto& bytes = BlobContents[field->FieldName()];
    // A bmWrite stream starts empty, so what is written replaces the content. In the other modes
    // it starts with the stored bytes, rewound for reading.
    if (!bytes.empty() && mode != bmWrite) {
      stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
      stream->SetPosition(0);
    }
    return stream;
  }
  TQlbValue Lookup(const std::string& keyFields, const TQlbValue& keyValues, const std::string& resultFields) override {
    // Walks the rows through a second buffer's worth of state: enough for
    // lookups from another dataset while this one is browsed.
    CheckBrowseMode();
    // Works for one integer key field and a string result: the key bytes are compared as an
    // int32_t, and the result is read up to its terminator. The first match whose result is not
    // null wins.
    const TField* key = FieldByName(keyFields);
    const TField* result = FieldByName(resultFields);
    for (const TRow& row : Rows) {
      const uint8_t* k = row.Image.data() + ColumnOffset(key->FieldNo() - 1);
      const uint8_t* r = row.Image.data() + ColumnOffset(result->FieldNo() - 1);
      int32_t keyValue = 0;
      std::memcpy(&keyValue, k + 1, 4);
      if (k[0] != 0 && keyValue == keyValues.AsInt32() && r[0] != 0)
        return TQlbValue(std::string(reinterpret_cast<const char*>(r + 1)));
    }
    return {};
  }

 private:
  std::vector<TMemColumn> columns_;
  bool open_ = false;
  int32_t position_ = -1;
};

// Row i holds i, "N" plus i and i * 0.5, so row 3 is 3, N3, 1.5. The row ids equal the Id values,
// as both start at 1. The dataset is returned closed.
inline std::unique_ptr<TMemDataSet> MakeNumbers(int32_t rows) {
  auto dataSet = std::make_unique<TMemDataSet>(
      nullptr, std::vector<TMemColumn>{{"Id", ftInteger, 0}, {"Name", ftString, 12}, {"Price", ftFloat, 0}});
  for (int32_t i = 1; i <= rows; ++i)
    dataSet->AddRow({TQlbValue(i), TQlbValue("N" + std::to_string(i)), TQlbValue(i * 0.5)});
  return dataSet;
}

}  // namespace qlb::data::dstest

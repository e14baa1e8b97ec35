// The batch move component: moves records in bulk between an engine dataset
// and a file (delimited text, dBase, XML data packet, engine table) or another
// dataset. File transfers go through the engine API's import and export
// entries; dataset-to-dataset copies run here, through the datasets' fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/DataSetBase_dataset.h"
#include "data/QlbDataSet.h"

namespace qlb::data {

enum TQlbTableFormat : uint8_t { tffDBase, tffSDF, tffMyBase, tffQlb };
enum TQlbCharSet : uint8_t { tcsAnsi, tcsOem };
enum TBatchMoveDirection : uint8_t { bmdImport, bmdExport };
enum TQlbBatchMode : uint8_t { tbmAppend, tbmUpdate, tbmAppendUpdate, tbmCopy, tbmDelete };

class TQlbBatchMove : public TComponent {
 public:
  explicit TQlbBatchMove(TComponent* owner);
  ~TQlbBatchMove() override;

  // The engine dataset (table or query component) on the engine side.
  TQlbDataSet* QlbDataSet() const { return qlbDataSet_; }
  void SetQlbDataSet(TQlbDataSet* value);
  std::string FileName;
  TQlbTableFormat FileType = tffDBase;
  TQlbCharSet CharSet = tcsAnsi;
  // 0 = none.
  char Quote = 0;
  // Must be set for delimited text.
  char Separator = 0;
  TBatchMoveDirection Direction = bmdImport;
  // Auto-increment columns get new values instead of the moved ones.
  bool RecalcAutoInc = true;
  // The text file's first line holds the column names.
  bool ColumnNames = false;
  // The condition that limits the records read from the source.
  std::string Filter;
  // One assignment per line: target column, "=", source column.
  TStrings& Mappings() { return mappings_; }
  const TStrings& Mappings() const { return mappings_; }
  void SetMappings(const TStrings& value) { mappings_ = value; }
  TQlbBatchMode Mode = tbmAppend;
  // The other dataset: when set, the move is dataset to dataset and
  // FileName is not used.
  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* value);
  TQlbProgressEvent OnProgress;

  // The records moved by the last Execute; after a failed import, those it
  // left in the table.
  int32_t MovedCount = 0;
  // The records the engine import failed to write.
  int32_t FailedCount = 0;

  void Execute();

  // The engine entries' progress callback: reports to the running batch
  // move's OnProgress; 1 when its handler asked to stop.
  static int16_t ProgressBridge(int32_t done, int32_t total);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // One mapped field of a dataset-to-dataset copy.
  struct TFieldPair {
    TField* Target = nullptr;
    TField* Source = nullptr;
  };
  // A column as the copy's mappings see it: its name and whether it is an
  // auto-increment column.
  struct TColumnName {
    std::string Name;
    bool AutoInc = false;
  };

  void MoveFile();
  void ExportFile(TQlbDataSet& dataSet, int16_t session);
  void ImportFile(TQlbDataSet& dataSet, int16_t session);
  // The import's column map from Mappings (or every column but the
  // auto-increment ones); autoIncMapped tells whether the file fills an
  // auto-increment column.
  std::vector<int16_t> ImportColumnMap(QlbEng::TQlbHandle cursor, bool& autoIncMapped) const;

  void CopyDataSet(TDataSet& source, TDataSet& target);
  // Rebuilds the target's table for tbmCopy from the source's definitions.
  void RebuildTarget(TDataSet& source, TQlbTable& target);
  // The target's column names as the rebuild would make them.
  std::vector<TColumnName> PlannedTargetColumns(TDataSet& source, int32_t tableLevel);
  // Resolves Mappings against the target's columns and the source's fields:
  // per mapping line the target column's position and the source field.
  // Raises for the first line that does not resolve.
  std::vector<std::pair<int32_t, TField*>> ResolveCopyMappings(const std::vector<TColumnName>& targetColumns,
                                                               TDataSet& source) const;
  std::vector<TFieldPair> CopyMap(TDataSet& source, TDataSet& target) const;
  // OnProgress of the copy; true when the handler asked to stop.
  bool CopyProgress(int32_t done, int32_t total);

  static TField* FindColumn(TDataSet& dataSet, const std::string& name);
  static TQlbValue ReadValue(TDataSet& dataSet, TField& field);
  static void WriteValue(TDataSet& dataSet, TField& field, const TQlbValue& value);

  TQlbDataSet* qlbDataSet_ = nullptr;
  TDataSet* dataSet_ = nullptr;
  TStrings mappings_;
};

}  // namespace qlb::data

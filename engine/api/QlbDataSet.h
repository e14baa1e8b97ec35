// The dataset layer's engine components: the database component that owns an
// engine session, and the dataset that shows one engine cursor through the
// base's record-buffer protocol.
#pragma once

#include "api/DataSetBase.h"
#include "api/QlbEng.h"

namespace qlb {

class TQlbDatabase;
class TQlbDataSet;

// ----- QlbDataSet_database.cpp: the database component, its error class and the database list -----

enum class TQlbDatabaseType { dbtDirectory, dbtSingleFile };
enum class TQlbFlushMode { tfmDefault, tfmSecure, tfmFast };

// (Sender, TableName, Key, Retry): Sender is the database when a table open
// asks, none when the engine asks through the session's password callback.
using TQlbPasswordEvent =
    std::function<void(TComponent* sender, const std::string& tableName, std::u16string& key, bool& retry)>;

// An engine API result that failed, with the session's recorded error.
class EQuillbaseError : public EDatabaseError {
 public:
  EQuillbaseError(const std::string& message, int16_t errorCode, int16_t sessionErrorCode);
  // The engine API result (negative).
  int16_t ErrorCode() const { return errorCode_; }
  // The session's recorded error: a negated engine message number, 0 when none.
  int16_t SessionErrorCode() const { return sessionErrorCode_; }

 private:
  int16_t errorCode_;
  int16_t sessionErrorCode_;
};

// The connection component: owns one engine session on the database at
// Location, opens tables for the table component, runs stand-alone SQL and
// closes its datasets when it disconnects.
class TQlbDatabase : public TCustomConnection {
 public:
  explicit TQlbDatabase(TComponent* owner);
  // Closes a connected component and leaves DatabaseList.
  ~TQlbDatabase() override;
  TQlbDatabase(const TQlbDatabase&) = delete;
  TQlbDatabase& operator=(const TQlbDatabase&) = delete;

  bool AutoDatabaseName() const { return autoDatabaseName_; }
  void SetAutoDatabaseName(bool value);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  const std::string& Location() const { return location_; }
  void SetLocation(const std::string& value);
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  TQlbDatabaseType DatabaseType() const { return databaseType_; }
  void SetDatabaseType(TQlbDatabaseType value);
  int32_t IndexPageSize() const { return indexPageSize_; }
  void SetIndexPageSize(int32_t value);
  int32_t BlobBlockSize() const { return blobBlockSize_; }
  void SetBlobBlockSize(int32_t value);

  TQlbFlushMode FlushMode = TQlbFlushMode::tfmDefault;
  TQlbPasswordEvent OnPassword;

  // The engine session, 0 while disconnected.
  QlbEng::TQlbHandle SessionHandle() const { return sessionHandle_; }
  // Set on a database a dataset created for itself.
  bool Implicit() const { return implicit_ != 0; }
  int32_t SessionId() const { return sessionId_; }
  // The session status byte and the database level read after opening.
  uint8_t SessionStatus() const { return sessionStatus_; }
  uint8_t DatabaseLevel() const { return databaseLevel_; }

  // Runs one stand-alone SQL text and returns the number of rows it changed.
  int32_t ExecSQL(const std::string& sql);
  // A relation handle of the table (opened when it is not open yet, with the
  // tables its Link and Relation columns name), or a negative result.
  QlbEng::TQlbHandle OpenTable(const std::string& tableName, const std::u16string& key, bool readOnly,
                               uint16_t flags);
  void CloseUnusedTables();

  // The database the dataset of that DatabaseName works on, connected: the
  // one it has, else the one of that name, else a new implicit one at that
  // location, which frees itself with its last dataset.
  static TQlbDatabase& ForDataSet(TQlbDatabase* current, const std::string& databaseName);

  void SetName(const std::string& value) override;
  void UnRegisterClient(TDataSet* client) override;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override;
  void Loaded() override;

 private:
  // ----- QlbDataSet_database.cpp
  friend uint16_t DatabasePasswordCallback(uint16_t session, const char16_t* tableName, char16_t* key);
  // "%s_%d" of the name and the counter, and the owner's datasets follow.
  void ApplyAutoName();
  void PointOwnerDataSets();
  // OpenTable; refused is set when a linked table's stored name leads out
  // of the database, and the open then fails.
  QlbEng::TQlbHandle OpenTableChecked(const std::string& tableName, const std::u16string& key, bool readOnly,
                                     uint16_t flags, bool& refused);
  // Opens the tables the Link and Relation columns of the open table name:
  // 0, or -1 when one was refused.
  TQlbResult OpenLinkedTables(const std::string& tableName, QlbEng::TQlbHandle relation, const std::u16string& key,
                              bool readOnly, uint16_t flags, bool& refused);

  bool autoDatabaseName_ = false;
  std::string databaseName_;
  std::string location_;
  std::string privateDir_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  TQlbDatabaseType databaseType_ = TQlbDatabaseType::dbtDirectory;
  int32_t indexPageSize_ = 4096;
  int32_t blobBlockSize_ = 512;

  QlbEng::TQlbHandle sessionHandle_ = 0;
  uint8_t implicit_ = 0;
  std::string connectionName_;
  int32_t sessionId_ = 0;
  int32_t nameCounter_ = 0;
  uint8_t caseSensitiveNames_ = 0;
  uint8_t caretSwap_ = 0;
  uint8_t fourthOpenOption_ = 0;
  int16_t logLevel_ = 0;
  std::u16string userText_;
  std::u16string passwordText_;
  uint8_t sessionStatus_ = 0;
  uint8_t databaseLevel_ = 0;
  // While its datasets close: an implicit database does not free itself then.
  bool disconnecting_ = false;
};

// Every TQlbDatabase, in creation order; the list does not own them.
TvrSynchronizedObjectList<TQlbDatabase>& DatabaseList();

// The position in DatabaseList of the first database other than skip whose
// DatabaseName equals the name ignoring ASCII case, -1 when none.
int32_t FindDatabase(std::string_view name, const TQlbDatabase* skip);

// The open flags of a table: F8F0, the mode's four bits, 100 when the table
// or the database is exclusive, 200 for secure flushing.
uint16_t TableOpenFlags(const TQlbDatabase& database, bool exclusive, int32_t mode, TQlbFlushMode flushMode);

// Raises the engine result with the context: EDatabaseError for the session
// and server results (-105 to -108), else EQuillbaseError with the session's
// recorded error.
[[noreturn]] void RaiseQuillbaseError(int16_t session, const std::string& context, int32_t result);
// The context is the format with each "%s" or "%d" replaced, in order, by
// the next argument (numbers are given as their text).
[[noreturn]] void RaiseQuillbaseErrorFmt(int16_t session, std::string_view format,
                                         std::initializer_list<std::string_view> args, int32_t result);
// Raises through RaiseQuillbaseErrorFmt only when the result is negative.
void CheckQuillbaseResult(int32_t result, int16_t session, std::string_view format,
                          std::initializer_list<std::string_view> args);

// The session's password callback: asks the OnPassword handler of the
// session's database; 0 with at most 80 characters of key in the buffer
// when the handler wants the open tried again, else 1.
uint16_t DatabasePasswordCallback(uint16_t session, const char16_t* tableName, char16_t* key);

// ----- QlbDataSet.cpp (record buffers and navigation), QlbDataSet_fields.cpp (editing and field values),
// QlbDataSet_filters.cpp (filters, Locate, Lookup): the dataset -----

}  // namespace qlb

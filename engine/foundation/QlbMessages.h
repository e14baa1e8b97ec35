// The engine's numbered message table: one text per engine error number
// (1..187), some numbers without a text. Errors travel as numbers (EQlbEngine,
// TQlbResult, the session's error state); the session services, the SQL layer
// and the script language read the text here when somebody asks for it, with
// the error's detail in place of the text's one "%s". Calls only the code
// pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlb {

constexpr int kEngineMessageCount = 187;

// The message numbers the engine raises, records or returns.
enum : int16_t {
  kMsgCannotOpenFile = 1,
  kMsgFileReadError = 2,
  kMsgFileWriteError = 3,
  kMsgCannotInsertIntoIndex = 4,
  kMsgCannotDeleteFromIndex = 5,
  kMsgIndexNotFound = 6,
  kMsgInvalidSearchCondition = 7,
  kMsgFileCloseError = 10,
  kMsgIndexDataTooLarge = 11,
  kMsgIndexOpenError = 12,
  kMsgIndexDoesNotMatchTable = 13,
  kMsgNotADataField = 14,
  kMsgTablesInDifferentDatabases = 16,
  kMsgInvalidTextFileHandle = 18,
  kMsgRecordNotFound = 19,
  kMsgModuleNotFound = 20,
  kMsgIndexFileExists = 22,
  kMsgIndexAlreadyOpen = 23,
  kMsgInconsistentIndexDefinition = 28,
  kMsgSyntaxError = 25,
  kMsgInvalidFileName = 26,
  kMsgRecordsNotUnique = 30,
  kMsgCannotOpenMemoFile = 31,
  kMsgMemoAndBlobNotAllowed = 32,
  kMsgOperationNotPermitted = 34,
  kMsgTableAlreadyOpen = 35,
  kMsgFileNotFoundOrDenied = 37,
  kMsgInvalidCredentials = 38,
  kMsgExpressionNotComplete = 41,
  kMsgOperatorNotAllowed = 42,
  kMsgValueOutOfAllowedRange = 43,
  kMsgTypeMismatch = 44,
  kMsgTokenNotAllowed = 45,
  kMsgInvalidNumber = 46,
  kMsgNullNotAllowed = 47,
  kMsgLogicalOperandMissing = 48,
  kMsgInvalidParameter = 49,
  kMsgUnknownIdentifier = 50,
  kMsgArrayVariableExpected = 51,
  kMsgUnknownError = 52,
  kMsgTooManyVariables = 53,
  kMsgEqualsMissing = 54,
  kMsgNumberExpected = 55,
  kMsgExpected = 56,
  kMsgColumnCountMismatch = 57,
  kMsgInvalidTableName = 58,
  kMsgRecordTooLarge = 59,
  kMsgExpressionTooLong = 60,
  kMsgTooManyIndexLevels = 61,
  kMsgNoRecordIdColumn = 64,
  kMsgRestructureRightMissing = 66,
  kMsgTooManyIndexes = 67,
  kMsgInvalidRangeConstraint = 70,
  kMsgDuplicateIdentifier = 71,
  kMsgTableFileExists = 72,
  kMsgTooManyIndexedLinks = 73,
  kMsgValueOutOfRange = 81,
  kMsgInvalidAccess = 87,
  kMsgTableNotFound = 88,
  kMsgVariableExpected = 89,
  kMsgIndexWriteError = 90,
  kMsgIndexReadError = 91,
  kMsgTooManyTables = 94,
  kMsgIndexDamaged = 95,
  kMsgInvalidIndexSpecification = 98,
  kMsgNotEnoughMemory = 99,
  kMsgEndprocExpected = 102,
  kMsgTableInUse = 103,
  kMsgTableLocked = 104,
  kMsgRecordBeingEdited = 105,
  kMsgInvalidConnection = 107,
  kMsgNetworkError = 109,
  kMsgCannotOpenBlobFile = 111,
  kMsgMemoFileDamaged = 112,
  kMsgBlobFileDamaged = 113,
  kMsgOperationCanceled = 114,
  kMsgNoFileWriteAccess = 115,
  kMsgIndexInUse = 116,
  kMsgNotSupportedAtLevel = 117,
  kMsgExternalProcedureFailed = 118,
  kMsgExternalProcedureNotFound = 119,
  kMsgException = 123,
  kMsgOldTableVersion = 124,
  kMsgCannotAssignToConstant = 125,
  kMsgObjectNeeded = 126,
  kMsgFulltextConditionError = 128,
  kMsgUnknownDBaseVersion = 129,
  kMsgUnknownClass = 132,
  kMsgInvalidObjectReference = 133,
  kMsgUnknownTableVersion = 134,
  kMsgFreeText = 135,
  kMsgMemberNotFound = 136,
  kMsgInvalidDate = 137,
  kMsgLanguageDriverNotFound = 138,
  kMsgAggregateNotNumeric = 139,
  kMsgInvalidTime = 140,
  kMsgZeroFieldSize = 143,
  kMsgUnknownFieldType = 144,
  kMsgIncompatibleJoinFields = 146,
  kMsgIndexCreationDenied = 149,
  kMsgTooManyValues = 150,
  kMsgDBaseCannotHoldStructure = 152,
  kMsgRelationTableNotOpened = 154,
  kMsgFileNotDeleted = 155,
  kMsgBlobFileTooLarge = 156,
  kMsgInvalidTimestamp = 158,
  kMsgTableWriteDenied = 160,
  kMsgNoValue = 161,
  kMsgWrongFieldType = 162,
  kMsgUnknownType = 164,
  kMsgOleCallFailed = 165,
  kMsgConstraintViolated = 167,
  kMsgBlobFieldExpected = 168,
  kMsgMemoFieldExpected = 169,
  kMsgTableHasLocks = 170,
  kMsgCapacityReached = 171,
  kMsgNonAggregateNotGrouped = 172,
  kMsgInvalidIdentifier = 173,
  kMsgAmbiguousIdentifier = 174,
  kMsgTableStillAccessed = 175,
  kMsgInvalidIndexName = 176,
  kMsgNotEnoughArguments = 177,
  kMsgDivisionByZero = 178,
  kMsgParentRowMissing = 179,
  kMsgIntegrityViolated = 180,
  kMsgNotInEditMode = 181,
  kMsgNoCurrentRecord = 182,
  kMsgTransactionRunning = 183,
  kMsgParentTableMissing = 184,
  kMsgInvalidLockFile = 185,
  kMsgInvalidPassword = 186,
  kMsgStoredCodeBudget = 187,
};

// The table is filled with the engine's texts before its first use and stays
// read-only afterwards, so readers on any thread need no lock. Setting,
// loading and freeing belong to start-up and shut-down (and to tests).

// Stores a copy of the text, cut to 255 characters, as entry `number`; a
// number outside 1..187 is ignored.
void SetEngineMessage(int number, std::string_view text);
// Stores every text of the engine's message list (run once at start).
void LoadEngineMessages();
// Leaves every entry absent (run once at shut-down).
void FreeEngineMessages();

bool HasEngineMessage(int number);
// The text of entry `number`; empty when absent or outside 1..187.
std::string EngineMessage(int number);

// The text with its "%s" replaced by `detail` (taken literally, never as a
// format); a text without "%s" comes back unchanged; an absent entry gives the
// empty text.
std::string FormatEngineMessage(int number, std::string_view detail);
// The same in UTF-16, for the UTF-16 details that errors carry.
std::u16string FormatEngineMessageW(int number, std::u16string_view detail);

}  // namespace qlb

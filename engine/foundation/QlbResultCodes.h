// The engine API's own result codes, one name a number. They stand in the
// lowest layer because the SQL and dataset layers read the API's results
// too. The numbers are what callers and the remote protocol see, so they
// never change. A negative result that is not listed here is a negated
// engine message number (QlbMessages.h) passed through; the ranges overlap.
#pragma once

#include "foundation/QlbErrors.h"

namespace qlb {

// Also FindLinkedRecord's answer when no key matched exactly.
constexpr TQlbResult kApiCannotOpenTable = -1;
// Also the answer when no cursor entry, relation slot or statement
// position is free.
constexpr TQlbResult kApiOutOfMemory = -2;
constexpr TQlbResult kApiCannotOpenModule = -3;
constexpr TQlbResult kApiInvalidRecord = -5;
constexpr TQlbResult kApiInvalidExpression = -7;
constexpr TQlbResult kApiUnknownColumn = -10;
// No such record, or the move ran past an end.
constexpr TQlbResult kApiNoRecord = -11;
constexpr TQlbResult kApiWrongPassword = -12;
constexpr TQlbResult kApiCouldNotCreateTable = -14;
constexpr TQlbResult kApiInvalidAccess = -15;
constexpr TQlbResult kApiNoIndex = -16;
constexpr TQlbResult kApiInvalidRelation = -17;
constexpr TQlbResult kApiInvalidIndexDefinition = -18;
constexpr TQlbResult kApiWrongContext = -19;
constexpr TQlbResult kApiCannotDelete = -20;
constexpr TQlbResult kApiRestructureFailed = -21;
constexpr TQlbResult kApiNoRecordIdColumn = -22;
constexpr TQlbResult kApiWrongColumnType = -23;
constexpr TQlbResult kApiCannotWrite = -25;
constexpr TQlbResult kApiNotUnique = -26;
constexpr TQlbResult kApiIndexInUse = -27;
constexpr TQlbResult kApiReadOnlyTable = -30;
constexpr TQlbResult kApiNoAccessNow = -31;
constexpr TQlbResult kApiIndexNotAvailable = -32;
constexpr TQlbResult kApiNullRecord = -33;
constexpr TQlbResult kApiRecordUnchanged = -38;
constexpr TQlbResult kApiNoProcedure = -40;
constexpr TQlbResult kApiNoModule = -41;
constexpr TQlbResult kApiProcedureExists = -42;
constexpr TQlbResult kApiInvalidIdentifier = -43;
constexpr TQlbResult kApiInvalidCondition = -44;
constexpr TQlbResult kApiRelationAlreadyOpen = -45;
constexpr TQlbResult kApiSqlFailed = -46;
constexpr TQlbResult kApiTableLocked = -47;
constexpr TQlbResult kApiCannotDeleteIndex = -48;
constexpr TQlbResult kApiCannotCloseRelation = -49;
constexpr TQlbResult kApiInvalidEquateJoin = -50;
constexpr TQlbResult kApiCouldNotDeleteTable = -51;
constexpr TQlbResult kApiNoRelationTable = -52;
constexpr TQlbResult kApiCouldNotCreateSession = -53;
constexpr TQlbResult kApiCannotCreateFile = -54;
constexpr TQlbResult kApiTransferActive = -55;
constexpr TQlbResult kApiNoTransfer = -56;
constexpr TQlbResult kApiNotEditing = -57;
constexpr TQlbResult kApiDatabaseNotFound = -58;
constexpr TQlbResult kApiSqlSyntaxError = -59;
constexpr TQlbResult kApiCannotExecuteSql = -60;
constexpr TQlbResult kApiCompilerError = -61;
constexpr TQlbResult kApiProgramFailed = -62;
constexpr TQlbResult kApiTransactionFailed = -63;
constexpr TQlbResult kApiNotPrepared = -64;
constexpr TQlbResult kApiEngineError = -100;
constexpr TQlbResult kApiInvalidCursor = -101;
// An exception that is no engine error reached an entry.
constexpr TQlbResult kApiEngineFault = -102;
constexpr TQlbResult kApiTextTooLong = -103;
constexpr TQlbResult kApiInvalidStatement = -104;
constexpr TQlbResult kApiInvalidSession = -105;
constexpr TQlbResult kApiServerUnreachable = -106;
constexpr TQlbResult kApiNotSupported = -107;
constexpr TQlbResult kApiCommunicationError = -108;
constexpr TQlbResult kApiReadError = -201;
constexpr TQlbResult kApiUnspecified = -203;
constexpr TQlbResult kApiExportFailed = -204;
constexpr TQlbResult kApiImportFailed = -205;
}  // namespace qlb

/*
 * Carries engine calls to a database server as request and reply messages over a named pipe. Call
 * finds the command in kCommands, checks and writes the arguments by its request letters,
 * exchanges the messages through Transact and decodes the reply by its reply letters; GetData goes
 * the same way but takes its data from the pipe afterwards. Request and reply share buffer_, so a
 * reply has to be decoded before the next BeginRequest. A failure of this side stays in
 * localError_ until a sound reply arrives, and GetLastError relies on that.
 */
#include "api/QlbRemSess.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

constexpr uint16_t kRequestMarker = 1;
constexpr uint16_t kReplyMarker = 2;
// Codes this side sends from its own methods. Each needs an entry in kCommands, or the
// precondition in Call fails.
constexpr uint16_t kCommandLogin = 0x01;
constexpr uint16_t kCommandGetLastError = 0x0d;
constexpr uint16_t kCommandCreateTable = 0x125;
constexpr uint16_t kCommandGetRecordSize = 0xfd;
constexpr uint16_t kCommandPutWideMemoData = 0x61;
constexpr uint16_t kCommandPutBlobData = 0x10a;
constexpr uint16_t kCommandFindKey = 0x78;
constexpr uint16_t kCommandOpenRelationCursor = 0x80;

// Sorted by code.
constexpr TQlbRemoteCommand kCommands[] = {
    {0x01, "a", "w"},         // login: database path -> server session id
    {0x05, "sauuw", "w"},     // OpenDatabase
    {0x06, "s", "w"},         // CloseDatabase
    {0x07, "s", "w"},         // FreeSession
    {0x08, "s", "w"},         // IsSingleFileDatabase
    {0x0d, "sw", "wwa"},      // GetLastError
    {0x0f, "suuwww", "e"},    // OpenTable
    {0x11, "sii", "w"},       // SetDatabaseSizes
    {0x18, "s", "w"},         // CloseUnusedTables
    {0x19, "suu", "w"},       // DeleteTable
    {0x1a, "sa", "w"},        // TableExists
    {0x1e, "s", "wb"},        // GetDatabaseInfo
    {0x23, "lww", "waa"},     // GetMasterLink
    {0x27, "r", "w"},         // GetCheckCount
    {0x28, "rw", "wb"},       // GetCheckDesc
    {0x29, "r", "w"},         // GetFulltextIndexCount
    {0x2a, "rw", "wb"},       // GetFulltextIndexDesc
    {0x2b, "lww", "wa"},      // GetTableName
    {0x2c, "rw", "wa"},       // GetIndexNames
    {0x2d, "rawww", "wa"},    // GetIndexInfo
    {0x2e, "raaw", "w"},      // CreateIndex
    {0x31, "l", "wb"},        // GetTableInfo
    {0x33, "r", "w"},         // GetForeignKeyCount
    {0x34, "rw", "wb"},       // GetForeignKeyDesc
    {0x35, "rr", "waa"},      // GetLinkKind
    {0x39, "raaa", "w"},      // CreateFulltextIndex
    {0x3b, "r", "i"},         // GetTableRecordCount
    {0x3c, "rww", "wa"},      // GetRelationColumnNames
    {0x3d, "ra", "h"},        // OpenCursor
    {0x3e, "c", "w"},         // CloseCursor
    {0x3f, "c", "w"},         // BeginInsert
    {0x40, "c", "w"},         // PostInsert
    {0x41, "c", "w"},         // CancelInsert
    {0x42, "c", "w"},         // DeleteRecord
    {0x43, "c", "w"},         // BeginEdit
    {0x44, "c", "w"},         // PostEdit
    {0x45, "c", "w"},         // CancelEdit
    {0x46, "cwu", "iw"},      // FindLinkedRecord
    {0x4b, "c", "w"},         // GetFieldCount
    {0x4c, "c", "i"},         // GetRecordCount
    {0x50, "c", "i"},         // GotoFirst
    {0x51, "c", "i"},         // GotoLast
    {0x52, "ci", "i"},        // Skip
    {0x53, "c", "i"},         // GetRecordId
    {0x54, "cuw", "i"},       // Locate
    {0x55, "ci", "i"},        // GotoRecordId
    {0x56, "cw", "wb"},       // GetFieldDesc
    {0x59, "cc", "w"},        // BeginInsertLinked
    {0x5b, "c", "w"},         // RefreshCursor
    {0x5e, "caii", "w"},      // CompareBookmarks
    {0x61, "cwb", "w"},       // PutWideMemoData
    {0x62, "cauw", "w"},      // SetWordFilter
    {0x67, "ciw", "i"},       // GotoMarked
    {0x68, "caiba", "i"},     // ExportToTable
    {0x6f, "caw", "w"},       // SetOrder
    {0x70, "cwi", "d"},       // GetWideMemoData
    {0x71, "c", "w"},         // GetCursorRelation: the server's handle as it is
    {0x73, "c", "i"},         // GetAutoIncValue
    {0x78, "caibw", "iw"},    // FindKey
    {0x7d, "cww", "wa"},      // GetCursorTableName
    {0x7f, "ca", "w"},        // GetFieldNo
    {0x80, "ciba", "h"},      // OpenRelationCursor
    {0x82, "cwi", "d"},       // GetBlobData
    {0x84, "ciii", "w"},      // ChangeRelationEntry
    {0x86, "cbw", "i"},       // SetFulltextFilter
    {0x87, "cwwaa", "h"},     // SetMasterLink
    {0x89, "c", "wii"},       // GetStatementInfo
    {0xa4, "c", "w"},         // BeginInsertCopy
    {0xa6, "cwiw", "wu"},     // GetLinkText
    {0xbc, "ca", "w"},        // SortMarks
    {0xc8, "s", "wb"},        // GetSessionParams
    {0xc9, "sb", "w"},        // SetSessionParams
    {0xdc, "r", "w"},         // CloseTable
    {0xde, "c", "w"},         // GetTableLevel
    {0xfb, "law", "wa"},      // GetRelationFileName
    {0xfd, "c", "w"},         // GetRecordSize
    {0xfe, "ci", "wb"},       // GetRecordBuffer
    {0x100, "cib", "w"},      // SetRecordBuffer
    {0x103, "cwwa", "w"},     // GetEnumOrdinal
    {0x106, "c", "w"},        // CanModify
    {0x107, "cw", "w"},       // GetFieldType
    {0x109, "cw", "w"},       // SetAutoIncValue
    {0x10a, "cwib", "w"},     // PutBlobData
    {0x10b, "c", "w"},        // GetCursorKind
    {0x10d, "cw", "w"},       // ActivateFilter
    {0x10e, "c", "w"},        // UnprepareStatement
    {0x10f, "cu", "w"},       // ParseStatement
    {0x110, "caw", "w"},      // DeclareParam
    {0x111, "caui", "w"},     // SetParam
    {0x112, "c", "w"},        // PrepareStatement
    {0x113, "cw", "i"},       // ExecuteStatement
    {0x114, "c", "h"},        // GetResultTable
    {0x115, "c", "w"},        // FreeStatement
    {0x116, "s", "h"},        // AllocStatement
    {0x117, "c", "w"},        // ClearParams
    {0x11f, "su", "e"},       // GetRelationHandle
    {0x120, "ca", "w"},       // SetIndexName
    {0x121, "cuw", "w"},      // SetFilter
    {0x122, "sww", "w"},      // SetSessionOptions
    {0x123, "c", "i"},        // GetSequenceNo
    {0x124, "ci", "i"},       // GotoRecordNo
    {0x125, "sbBBB", "w"},    // CreateTable
};

// A field's letter says which argument kind it takes.
bool IsNumberField(char field) { return field == 'c' || field == 'r' || field == 'l' || field == 'w' || field == 'i'; }

// The session part of a relation handle counts from 0: session 1 gives 0, session 3 gives 2. A
// number of 0 or less also gives 0, so the part cannot turn negative.
int32_t SessionPart(int32_t number) { return number > 0 ? number - 1 : 0; }

}  // namespace

// A binary search, so a new entry in kCommands must go in at its place by code; one out of order
// could make itself or others impossible to find.
const TQlbRemoteCommand* FindRemoteCommand(uint16_t code) {
  const auto* found = std::lower_bound(std::begin(kCommands), std::end(kCommands), code,
                                       [](const TQlbRemoteCommand& command, uint16_t c) { return command.Code < c; });
  // lower_bound stops at the first code not below the one asked for, which may be a different
  // command: 0x09 is not in the table and lands on 0x0d. The equality test turns that into
  // nullptr.
  return found != std::end(kCommands) && found->Code == code ? found : nullptr;
}

TQlbRemoteSession::TQlbRemoteSession(std::string location)
    : location_(std::move(location)), buffer_(kBufferSize), formatter_(buffer_) {
  // Only the first ";" splits, so a later one stays in the path: "srv;C:\data" gives server "srv"
  // and path "C:\data". Without a ";" the whole text is the server name and the path stays empty.
  const size_t split = location_.find(';');
  serverName_ = location_.substr(0, split);
  if (split != std::string::npos) databasePath_ = location_.substr(split + 1);
}

TQlbRemoteSession::~TQlbRemoteSession() = default;

int16_t TQlbRemoteSession::Connect(uint16_t sessionNumber) {
  // Stored before the login, because ClientHandle and ClientRelationHandle build the caller's
  // handles from it.
  sessionNumber_ = sessionNumber;
  try {
    pipe_ = std::make_unique<TQlbClientNamedPipe>(serverName_, kPipeName);
    pipe_->Open();
  } catch (const EvrException&) {
    pipe_.reset();
    return kApiServerUnreachable;
  }
  // The login is the one command sent before serverSessionId_ is known; its request fields hold no
  // "s", so the 0 still standing there is not sent.
  const int32_t answer = Call(kCommandLogin, {std::string_view(databasePath_)});
  if (answer >= 1) {
    serverSessionId_ = static_cast<int16_t>(answer);
  } else {
    // An answer below 1 is a refused login or a failure from Call. The pipe goes with it, so later
    // calls end in Transact with kApiServerUnreachable, and serverSessionId_ keeps its value.
    pipe_.reset();
  }
  return static_cast<int16_t>(answer);
}

// Sends the server no message; the pipe is simply dropped. With the id back at 0, IsConnected
// answers false, while sessionNumber_ is kept.
void TQlbRemoteSession::Disconnect() {
  pipe_.reset();
  serverSessionId_ = 0;
}

// ----- Handles

int32_t TQlbRemoteSession::ServerHandle(int32_t handle) const {
  // Takes the client's session part off and keeps the sign: 519 (2 * 256 + 7) becomes 7, and -519
  // becomes -7. The mask works on the positive amount, as masking a negative number directly would
  // give other low bits.
  return handle >= 0 ? (handle & 0xFF) : -((-handle) & 0xFF);
}

int32_t TQlbRemoteSession::ServerRelationHandle(int32_t handle) const {
  // Swaps the client's session part for the server's. With server session id 3, the client handle
  // 263 (256 + 7) becomes 2 * 256 + 7 = 519.
  return SessionPart(serverSessionId_) * 256 + (handle & 0xFF);
}

int32_t TQlbRemoteSession::ClientHandle(int32_t handle) const {
  // The reverse of ServerHandle: in session 2 the server's 7 becomes 2 * 256 + 7 = 519. Values of
  // 0 or less pass unchanged, so an error code reaches the caller as the server gave it.
  return handle >= 1 ? sessionNumber_ * 256 + (handle & 0xFF) : handle;
}

int32_t TQlbRemoteSession::ClientRelationHandle(int32_t handle) const {
  // Differs from ClientHandle in counting sessions from 0: in session 2 the server's 7 becomes 1 *
  // 256 + 7 = 263. Zero and negative answers pass unchanged here too.
  return handle >= 1 ? SessionPart(sessionNumber_) * 256 + (handle & 0xFF) : handle;
}

// ----- Messages

void TQlbRemoteSession::BeginRequest(uint16_t code) {
  // Emptying the stream drops what is left of the last reply, which lies in the same memory.
  buffer_.SetSize(0);
  buffer_.SetPosition(0);
  formatter_.WriteWord(kRequestMarker);
  formatter_.WriteWord(code);
  // Kept for Transact, which compares the code the reply echoes with this one.
  command_ = code;
}

// Returns the code it was given, so that a caller can record the failure and leave in one
// statement. Closing leaves the pipe object in place; Transact finds it not open and reports the
// server as unreachable.
int32_t TQlbRemoteSession::Failed(int32_t code, std::string detail, bool closePipe) {
  localError_ = code;
  localDetail_ = std::move(detail);
  if (closePipe && pipe_ != nullptr) pipe_->Close();
  return code;
}

// Expects a finished request in buffer_ and replaces it with the reply. On 0 the position is just
// past the marker and the code, at the result, where ReadReply and GetData go on reading.
int32_t TQlbRemoteSession::Transact(int32_t expectedSize) {
  if (pipe_ == nullptr || !pipe_->IsOpen()) {
    // The failure that closed the connection stays the one told.
    if (localError_ == kApiServerUnreachable) return kApiServerUnreachable;
    return Failed(kApiServerUnreachable, "the connection to the server is closed", false);
  }
  // The 4 added bytes are the reply's marker and command code. GetData passes 4 for its 32-bit
  // result, so 8 bytes are read and the data stays in the pipe; -1 allows the full 8192.
  const int32_t limit = expectedSize < 0 ? kBufferSize : std::min(expectedSize + 4, kBufferSize);
  int32_t received = 0;
  try {
    pipe_->Write(buffer_.Memory(), buffer_.Size());
    // Zeroes the room first, so the read bytes are not cleared by the resize.
    buffer_.SetSize(limit);
    received = pipe_->Read(buffer_.Memory(), limit);
  } catch (const EvrException& e) {
    // After a broken write or read it is unknown how far the exchange got, so the connection is
    // closed rather than used for another request.
    return Failed(kApiServerUnreachable, e.what(), true);
  }
  if (received < 1) return Failed(kApiServerUnreachable, "the server ended the connection", true);
  // Cuts the stream to what came. Otherwise a short reply would be followed by the zeros of the
  // resize, and these would decode as values instead of ending in a read error.
  buffer_.SetSize(received);
  buffer_.SetPosition(0);
  // A reply larger than the buffer cannot be decoded; its rest is dropped
  // when the next request is sent.
  if (expectedSize < 0 && pipe_->MoreData()) {
    return Failed(kApiCommunicationError, "the server's reply is longer than the buffer", false);
  }
  // The order of the tests matters: the length is checked before anything is read, then the
  // marker, then the echoed code. The two reads also move the position to the result.
  if (received < 4 || formatter_.ReadWord() != kReplyMarker || formatter_.ReadWord() != command_) {
    return Failed(kApiCommunicationError, "the server's reply is not one to the request", false);
  }
  // The one place where the recorded failure is cleared. From here on GetLastError asks the server
  // again.
  localError_ = 0;
  localDetail_.clear();
  return 0;
}

// Runs before BeginRequest, so a refused value leaves no half-written request. It must step
// through fields and arguments exactly as WriteArgs does. An argument of the wrong type makes
// std::get throw, and a wrong number of arguments fails a precondition; both are mistakes of the
// calling code, not refusals.
int32_t TQlbRemoteSession::CheckArgs(const TQlbRemoteCommand& command,
                                     std::initializer_list<TQlbWireArg> args) const {
  const auto* arg = args.begin();
  for (const char field : command.Request) {
    // The session id is filled in by WriteArgs, so this letter uses up no argument.
    if (field == 's') continue;
    Precondition(arg != args.end(), "TQlbRemoteSession: too few arguments");
    switch (field) {
      case 'w': {
        const int32_t value = std::get<int32_t>(*arg);
        // Takes signed and unsigned 16-bit values alike, from -32768 to 65535, since the field
        // carries just the bits: -1 and 65535 both go out as 0xFFFF. 65536 is refused, as it would
        // arrive as 0.
        if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<uint16_t>::max()) {
          return kApiNotSupported;
        }
        break;
      }
      case 'b':
        if (std::get<std::span<const uint8_t>>(*arg).size() >= static_cast<size_t>(kMaxBlobWrite)) {
          return kApiNotSupported;
        }
        break;
      case 'B':
        // The limit holds for each block on its own; their sum is not checked. The number of
        // blocks must fit the 16-bit count written in front of them.
        for (const auto& block : std::get<TQlbBlockList>(*arg)) {
          if (block.size() >= static_cast<size_t>(kMaxBlobWrite)) return kApiNotSupported;
        }
        if (std::get<TQlbBlockList>(*arg).size() > std::numeric_limits<uint16_t>::max()) return kApiNotSupported;
        break;
      case 'a':
        if (std::get<std::string_view>(*arg).size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
          return kApiNotSupported;
        }
        break;
      case 'u':
        // Half the 32-bit range, because each character takes two bytes in the message.
        if (std::get<std::u16string_view>(*arg).size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
          return kApiNotSupported;
        }
        break;
      default:
        Precondition(IsNumberField(field), "TQlbRemoteSession: unknown request field");
        // Read for its type check alone. Handles need no range check, as their session part is
        // masked away or replaced on writing, and a 32-bit field holds the full value.
        std::get<int32_t>(*arg);
        break;
    }
    ++arg;
  }
  Precondition(arg == args.end(), "TQlbRemoteSession: too many arguments");
  return 0;
}

// Makes no checks of its own: the casts to 16 and 32 bits keep the values whole because CheckArgs
// has passed the same arguments first.
void TQlbRemoteSession::WriteArgs(const TQlbRemoteCommand& command, std::initializer_list<TQlbWireArg> args) {
  const auto* arg = args.begin();
  for (const char field : command.Request) {
    if (field == 's') {
      formatter_.WriteSmallInt(serverSessionId_);
      continue;
    }
    switch (field) {
      case 'c':
        // A negative handle keeps its sign as a 16-bit two's complement value: -7 goes out as
        // 0xFFF9.
        formatter_.WriteWord(static_cast<uint16_t>(ServerHandle(std::get<int32_t>(*arg))));
        break;
      case 'r':
        formatter_.WriteWord(static_cast<uint16_t>(ServerRelationHandle(std::get<int32_t>(*arg))));
        break;
      case 'l':
        formatter_.WriteWord(static_cast<uint16_t>(std::get<int32_t>(*arg) & 0xFF));
        break;
      case 'w':
        formatter_.WriteWord(static_cast<uint16_t>(std::get<int32_t>(*arg)));
        break;
      case 'i':
        formatter_.WriteInteger(std::get<int32_t>(*arg));
        break;
      case 'a': {
        // Same layout as a block: length, then the characters.
        const std::string_view text = std::get<std::string_view>(*arg);
        formatter_.WriteBlock(text.data(), static_cast<int32_t>(text.size()));
        break;
      }
      case 'u': {
        const std::u16string_view text = std::get<std::u16string_view>(*arg);
        // The length counts characters, not bytes: "ab" is sent as 2, followed by two 16-bit
        // words.
        formatter_.WriteInteger(static_cast<int32_t>(text.size()));
        for (const char16_t c : text) formatter_.WriteWord(static_cast<uint16_t>(c));
        break;
      }
      case 'b': {
        const auto block = std::get<std::span<const uint8_t>>(*arg);
        formatter_.WriteBlock(block.data(), static_cast<int32_t>(block.size()));
        break;
      }
      case 'B': {
        const TQlbBlockList blocks = std::get<TQlbBlockList>(*arg);
        formatter_.WriteWord(static_cast<uint16_t>(blocks.size()));
        for (const auto& block : blocks) formatter_.WriteBlock(block.data(), static_cast<int32_t>(block.size()));
        break;
      }
      default:
        break;
    }
    ++arg;
  }
}

// Reads the result first, then fills the destinations in the order of the remaining reply letters.
// The fields are read whatever the result is, so a reply with a negative result must hold them
// too.
int32_t TQlbRemoteSession::ReadReply(const TQlbRemoteCommand& command, std::initializer_list<TQlbWireOut> outs) {
  const std::string_view reply = command.Reply;
  int32_t result = 0;
  switch (reply[0]) {
    case 'i':
      result = formatter_.ReadInteger();
      break;
    case 'h':
      result = ClientHandle(formatter_.ReadSmallInt());
      break;
    case 'e':
      result = ClientRelationHandle(formatter_.ReadSmallInt());
      break;
    default:
      // Read as a signed number, so that a negative error code stays negative in the 32-bit
      // result.
      result = formatter_.ReadSmallInt();
      break;
  }
  const auto* out = outs.begin();
  for (const char field : reply.substr(1)) {
    Precondition(out != outs.end(), "TQlbRemoteSession: too few reply destinations");
    switch (field) {
      case 'w':
        *std::get<int32_t*>(*out) = formatter_.ReadSmallInt();
        break;
      case 'i':
        *std::get<int32_t*>(*out) = formatter_.ReadInteger();
        break;
      case 'a': {
        const std::span<char> buffer = std::get<std::span<char>>(*out);
        char none = 0;
        // An empty buffer has no room for the terminator, and size() - 1 would wrap around. The
        // text is read into a single spare character instead, so that the stream still moves on to
        // the next field.
        if (buffer.empty()) {
          formatter_.ReadAnsiText(&none, 0);
        } else {
          formatter_.ReadAnsiText(buffer.data(), static_cast<int32_t>(buffer.size() - 1));
        }
        break;
      }
      case 'u': {
        const std::span<char16_t> buffer = std::get<std::span<char16_t>>(*out);
        char16_t none = 0;
        if (buffer.empty()) {
          formatter_.ReadWideText(&none, 0);
        } else {
          formatter_.ReadWideText(buffer.data(), static_cast<int32_t>(buffer.size() - 1));
        }
        break;
      }
      case 'b': {
        const TQlbBlockOut& block = std::get<TQlbBlockOut>(*out);
        const int32_t n = formatter_.ReadBlock(block.Buffer.data(), static_cast<int32_t>(block.Buffer.size()));
        // The count is optional; a caller that leaves it null gets just the bytes.
        if (block.Count != nullptr) *block.Count = n;
        break;
      }
      default:
        break;
    }
    ++out;
  }
  return result;
}

int32_t TQlbRemoteSession::Call(uint16_t code, std::initializer_list<TQlbWireArg> args,
                                std::initializer_list<TQlbWireOut> outs) {
  const TQlbRemoteCommand* command = FindRemoteCommand(code);
  // Commands with the reply letter "d" are kept out, because their data follows in the pipe and
  // ReadReply would not fetch it; they go through GetData.
  Precondition(command != nullptr && command->Reply[0] != 'd', "TQlbRemoteSession.Call: unknown command");
  // A refusal is returned without being recorded in localError_: the connection is unharmed and
  // the server's last error can still be asked for.
  if (const int32_t refused = CheckArgs(*command, args); refused != 0) return refused;
  BeginRequest(code);
  WriteArgs(*command, args);
  if (const int32_t failed = Transact(-1); failed != 0) return failed;
  try {
    return ReadReply(*command, outs);
  } catch (const EReadError&) {
    // The pipe stays open, as the exchange itself was completed. Destinations ahead of the cut may
    // already have been filled.
    return Failed(kApiCommunicationError, "the server's reply is cut short", false);
  }
}

// ----- Commands with a rule of their own

int32_t TQlbRemoteSession::GetData(uint16_t code, int32_t cursor, int32_t column, std::span<uint8_t> buffer,
                                   int32_t& count) {
  count = 0;
  const TQlbRemoteCommand* command = FindRemoteCommand(code);
  Precondition(command != nullptr && command->Reply[0] == 'd', "TQlbRemoteSession.GetData: not a data command");
  // A span can be larger than the signed 32-bit maximum field, so the size is capped before the
  // cast.
  const int32_t maximum = static_cast<int32_t>(std::min<size_t>(buffer.size(), std::numeric_limits<int32_t>::max()));
  if (const int32_t refused = CheckArgs(*command, {cursor, column, maximum}); refused != 0) return refused;
  BeginRequest(code);
  WriteArgs(*command, {cursor, column, maximum});
  // Fetches marker, code and result, 8 bytes in all. The rest of the message is left for the pipe
  // reads below.
  if (const int32_t failed = Transact(4); failed != 0) return failed;
  int32_t result = 0;
  try {
    result = formatter_.ReadInteger();
    // A reply that ends with its result carries no data (a failed read).
    if (!pipe_->MoreData()) return result;
    std::array<uint8_t, 4> length{};
    if (pipe_->Read(length.data(), 4) != 4) {
      return Failed(kApiCommunicationError, "the server's reply is cut short", false);
    }
    // The declared length must be what the server sent and what the caller
    // asked for at most, as the length of a text reply must.
    const int32_t declared = TvrMemory::GetInteger(length.data(), 0);
    if (declared < 0 || declared > maximum) {
      return Failed(kApiCommunicationError, "the server's data is longer than asked for", false);
    }
    // The bytes reach the caller's buffer only once the whole reply is found
    // sound: a refused reply leaves it as it was. A failure carries no data.
    if (result < 0) return Failed(kApiCommunicationError, "the server's failed read carries data", false);
    // Holding the bytes here costs at most what the caller allowed, since the declared length has
    // passed the check against the maximum.
    std::vector<uint8_t> received(static_cast<size_t>(declared));
    const int32_t arrived = declared > 0 ? pipe_->Read(received.data(), declared) : 0;
    // The message must end exactly with the declared bytes. If 10 are declared, both 8 arriving
    // and an 11th still waiting are refused.
    if (arrived != declared || pipe_->MoreData()) {
      return Failed(kApiCommunicationError, "the server's data is not as long as it said", false);
    }
    std::copy(received.begin(), received.end(), buffer.begin());
    count = arrived;
  } catch (const EReadError&) {
    return Failed(kApiCommunicationError, "the server's reply is cut short", false);
  } catch (const EvrException& e) {
    return Failed(kApiServerUnreachable, e.what(), true);
  }
  return result;
}

int32_t TQlbRemoteSession::PutBlobData(int32_t cursor, int32_t column, std::span<const uint8_t> data) {
  // An empty value would empty the stored one: refuse what the wire cannot hold.
  if (data.size() >= static_cast<size_t>(kMaxBlobWrite)) return kApiNotSupported;
  // The size goes out twice, once as the 32-bit field and once as the block's own length. The
  // check above keeps the cast within range.
  return Call(kCommandPutBlobData, {cursor, column, static_cast<int32_t>(data.size()), data});
}

int32_t TQlbRemoteSession::PutWideMemoData(int32_t cursor, int32_t column, std::u16string_view text) {
  // The limit is in characters: 32759 of them make 65518 bytes and pass, 32760 make 65520 and are
  // refused.
  if (text.size() >= static_cast<size_t>(kMaxBlobWrite / 2)) return kApiNotSupported;
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Low byte first, whatever the byte order of the machine: the character 0x20AC becomes AC 20.
    bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  // The span points into the local vector, which lives until Call has returned, and Call copies
  // the bytes into the message.
  return Call(kCommandPutWideMemoData, {cursor, column, std::span<const uint8_t>(bytes)});
}

int32_t TQlbRemoteSession::CreateTable(std::span<const uint8_t> table, TQlbBlockList columns, TQlbBlockList checks,
                                       TQlbBlockList foreignKeys, int32_t candidateKeyCount,
                                       std::string_view password) {
  if (candidateKeyCount > 0 || !password.empty()) return kApiNotSupported;
  // The arguments must follow the table's order: one block, then the three block lists. The lists
  // are alike in type, so a swap would not be noticed by CheckArgs.
  return Call(kCommandCreateTable, {table, columns, checks, foreignKeys});
}

int32_t TQlbRemoteSession::OpenRelationCursor(int32_t cursor, std::span<const uint8_t> record,
                                              std::string_view column) {
  const int32_t size = Call(kCommandGetRecordSize, {cursor});
  if (size < 0) return size;
  // Sends no more than one record: of 100 bytes given with a record size of 60, the first 60 go
  // out. A shorter record goes as it is, without padding.
  const auto sent = record.first(std::min(record.size(), static_cast<size_t>(size)));
  return Call(kCommandOpenRelationCursor, {cursor, static_cast<int32_t>(sent.size()), sent, column});
}

int32_t TQlbRemoteSession::FindKey(int32_t cursor, std::string_view index, std::span<const uint8_t> key, bool exact,
                                   int32_t& found) {
  const int32_t size = Call(kCommandGetRecordSize, {cursor});
  // Only a positive record size shortens the key. After 0 or an error the whole key goes out, and
  // the second call's own result tells the caller what happened.
  const auto sent = key.first(size > 0 ? std::min(key.size(), static_cast<size_t>(size)) : key.size());
  // Set before the call, so that the caller reads 0 when the request fails before the reply is
  // decoded.
  found = 0;
  return Call(kCommandFindKey, {cursor, index, static_cast<int32_t>(sent.size()), sent, exact ? 1 : 0}, {&found});
}

int32_t TQlbRemoteSession::GetLastError(int16_t& code, std::span<char> buffer) {
  // The server never heard of a failure of this side.
  if (localError_ != 0) return 0;
  int32_t last = 0;
  // One byte is kept for the terminator: a buffer of 256 asks for 255. The cap at 0xFFFF keeps the
  // value inside the 16-bit request field, which would otherwise be refused.
  const int32_t maximum = buffer.empty() ? 0 : static_cast<int32_t>(std::min<size_t>(buffer.size() - 1, 0xFFFF));
  const int32_t result = Call(kCommandGetLastError, {maximum}, {&last, buffer});
  // Written even when the call failed before its reply was decoded; the code is then 0 and the
  // result holds the failure.
  code = static_cast<int16_t>(last);
  return result;
}

// ----- Registry

std::shared_ptr<TQlbRemoteSession> FindRemoteSession(int32_t sessionNumber) {
  // Gives an empty pointer when the registered session is of another kind, so callers can use it
  // to tell remote sessions from the rest.
  return std::dynamic_pointer_cast<TQlbRemoteSession>(GetSession(sessionNumber));
}

int32_t OpenRemoteSession(std::string_view location) {
  std::unique_ptr<TQlbSession> session = std::make_unique<TQlbRemoteSession>(std::string(location));
  // Registration comes first because Connect needs the number. From here on the session is reached
  // through the registry.
  const int32_t number = SessionList().Add(session);
  if (number < 0) return kApiOutOfMemory;
  const int16_t answer = GetSession(number)->Connect(static_cast<uint16_t>(number));
  if (answer < 1) {
    SessionList().Remove(number);
    // A login answer of 0 names no error, so it is turned into kApiServerUnreachable; the caller
    // then sees a negative value for each failed connection.
    return answer < 0 ? static_cast<int32_t>(answer) : static_cast<int32_t>(kApiServerUnreachable);
  }
  return number;
}

}  // namespace qlb

// Order download: the form post to the order server, the reply's status
// header and the import of one reply's orders and lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <climits>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QLocale>

#include "app/FormMain.h"
#include "app/platform/CodePage.h"
#include "app/platform/DeploySettings.h"
#include "app/platform/ProgramFolder.h"
#include "app/platform/Seams.h"
#include "data/QlbBatchMove.h"
#include "foundation/QlbConvert.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Fetches new orders for an account from its order server and imports them into the store.
// Download posts the request on a transfer thread. The Mstatus header comes back through the
// window's queue to ipsHTTPS1Header, which sets DownloadSucceeded, and the reply is saved as
// db/Download.txt. When that flag is set, the click and timer handlers call DoBatch, which splits
// the file into Orders.txt and Items.txt and imports both in one transaction. The flag and
// announcedCount_ carry the result from one stage to the next, so they are cleared between
// accounts.
constexpr const char* kOrdersMarker = "<-- Orders -- >";
constexpr const char* kOrderServersSection = "OrderServers";
constexpr int32_t kOrderColumnCount = 50;
constexpr int32_t kItemColumnCount = 8;
// Mstatus codes up to this one are a count of orders; the codes above it are looked up as
// messages.
constexpr int64_t kLastOrderCount = 10000;
constexpr int64_t kCodeSelectServer = 12007;
constexpr const char* kImportFailedReason = "the new orders could not be imported";

// A cancelled import: nothing of it is kept.
struct TImportCancelled : std::runtime_error {
  // A type of its own lets DoBatch catch a cancel ahead of std::exception and report it as such,
  // not as a failed import.
  TImportCancelled() : std::runtime_error("Import cancelled") {}
};

// A decimal integer of 32 bits with an optional sign; nullopt for anything
// else (hexadecimal, blanks inside, too large).
std::optional<int64_t> DecimalValue(const std::string& text) {
  const std::string value(qlb::TrimBlanksAndControls(text));
  size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  if (i == value.size()) return std::nullopt;
  int64_t number = 0;
  for (size_t j = i; j < value.size(); ++j) {
    if (value[j] < '0' || value[j] > '9') return std::nullopt;
    number = number * 10 + (value[j] - '0');
    // The bound is one above INT32_MAX so that "-2147483648" still parses; "2147483648" passes
    // here too and is refused by the range check after the loop. Stopping here also keeps a long
    // run of digits from overflowing number.
    if (number > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (value[0] == '-') number = -number;
  if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
  return number;
}

bool SameLetters(const std::string& a, const char* b) {
  return QString::fromLatin1(a.c_str()).compare(QString::fromLatin1(b), Qt::CaseInsensitive) == 0;
}

// "$1=$1" .. "$n=$n": the fields of a line by position onto the first n columns.
qlb::data::TStrings PositionalMappings(int32_t count) {
  qlb::data::TStrings mappings;
  for (int32_t i = 1; i <= count; ++i) mappings.Add("$" + std::to_string(i) + "=$" + std::to_string(i));
  return mappings;
}

// A new or emptied file only the user can read, written through a buffer.
class TPrivateFileWriter {
 public:
  explicit TPrivateFileWriter(const fs::path& file)
      : file_(file), fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("Cannot create " + PathToAnsi(file_));
    buffer_.reserve(kBufferSize);
  }
  // Closes without flushing, so what is still in the buffer is lost unless Close ran first. That
  // suits an abandoned split; a finished file needs Close.
  ~TPrivateFileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  TPrivateFileWriter(const TPrivateFileWriter&) = delete;
  TPrivateFileWriter& operator=(const TPrivateFileWriter&) = delete;

  void Write(std::string_view bytes) {
    // Flushing first keeps the bytes in order when a large piece skips the buffer. With 60,000
    // bytes waiting, a piece of 10,000 would pass 65,536, so the waiting bytes go out and the
    // piece starts the buffer afresh.
    if (buffer_.size() + bytes.size() > kBufferSize) Flush();
    if (bytes.size() >= kBufferSize) {
      WriteOut(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  void Close() {
    Flush();
    const int fd = fd_;
    // The descriptor is given up before the check, so the destructor does not close it a second
    // time when the throw below happens. A failed close counts as a write error, since some errors
    // show only then.
    fd_ = -1;
    if (::close(fd) != 0) throw std::runtime_error("Cannot write " + PathToAnsi(file_));
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  void Flush() {
    WriteOut(buffer_);
    buffer_.clear();
  }
  void WriteOut(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // A signal may interrupt the write before anything went out, so it is tried again. A short
      // write is normal as well: only the bytes taken are removed and the loop goes on with the
      // rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Cannot write " + PathToAnsi(file_));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  fs::path file_;
  int fd_;
  std::string buffer_;
};

int32_t SecondsSetting(const TDeploySettings& settings, const char* key, int32_t fallback) {
  const std::optional<int64_t> value = DecimalValue(settings.Value(kOrderServersSection, key));
  // A missing, non-numeric, zero or negative setting gives the fallback, so the result is above
  // zero as long as the fallback is.
  return value && *value > 0 ? static_cast<int32_t>(*value) : fallback;
}

// While a download or import runs both download commands are off; they get
// back the state they had (the archive view turns them off for itself).
class TDownloadRun {
 public:
  // The flag is held by reference and must outlive this object. Each action's state is saved
  // before it is switched off, and a command that does not exist is skipped.
  TDownloadRun(bool& running, QAction* menu, QAction* button) : running_(running) {
    running_ = true;
    for (QAction* action : {menu, button}) {
      if (action == nullptr) continue;
      saved_.emplace_back(action, action->isEnabled());
      action->setEnabled(false);
    }
  }
  ~TDownloadRun() {
    for (const auto& [action, enabled] : saved_) action->setEnabled(enabled);
    running_ = false;
  }
  TDownloadRun(const TDownloadRun&) = delete;
  TDownloadRun& operator=(const TDownloadRun&) = delete;

 private:
  bool& running_;
  std::vector<std::pair<QAction*, bool>> saved_;
};

// The orders of a reply as they arrive, on the transfer's thread: the lines
// after the first up to the marker line (a line break inside a quoted field
// counts as well; the count never passes the announced one).
class TOrderCounter {
 public:
  void Announce(int64_t count) { announced_ = count; }
  int64_t Announced() const { return announced_; }
  // The cap keeps the progress from showing more than was announced. With 3 announced and 5 line
  // breaks seen, because two sat inside quoted fields, it gives 3.
  int64_t Count() const { return announced_ >= 0 ? std::min(lines_, announced_) : lines_; }

  // True when the count grew.
  bool Take(std::string_view piece) {
    const int64_t before = Count();
    while (!piece.empty() && !inItems_) {
      const size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      // The line is kept only as far as needed to tell it from the marker. The marker has 15
      // characters, so 17 leave room for a CR and one more that proves the line longer; long order
      // lines cost no memory.
      if (line_.size() < kMarkerLength + 2) line_.append(part.substr(0, kMarkerLength + 2 - line_.size()));
      // The line goes on in the next piece, and line_ and first_ carry its state there. A last
      // line without a line break is never counted.
      if (end == std::string_view::npos) break;
      piece.remove_prefix(end + 1);
      EndLine();
    }
    return Count() != before;
  }

 private:
  static constexpr size_t kMarkerLength = std::char_traits<char>::length(kOrdersMarker);
  void EndLine() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first_) {
      first_ = false;
    } else if (line == kOrdersMarker) {
      inItems_ = true;
    } else {
      ++lines_;
    }
    line_.clear();
  }

  // -1 means no count was announced. Download's body handler then skips counting, and Count would
  // apply no cap.
  int64_t announced_ = -1;
  int64_t lines_ = 0;
  bool first_ = true;
  bool inItems_ = false;
  std::string line_;
};

}  // namespace

QString TFormMain::DownloadProgressText(int64_t count, int64_t announced) {
  const QLocale locale;
  if (announced < 0) return "Downloading... " + locale.toString(static_cast<qlonglong>(count)) + " orders";
  return "Downloading... " + locale.toString(static_cast<qlonglong>(count)) + " of " +
         locale.toString(static_cast<qlonglong>(announced)) + " orders";
}

void TFormMain::WireDownloadCommands() {
  connect(&Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
  accountChooser_->setObjectName("cxDBLookupComboBoxUsername");
  // The activated signal comes from the user's choice, not from setCurrentIndex, so refilling the
  // chooser does not move the table through this path.
  connect(accountChooser_, &QComboBox::activated, this, [this](int index) { ChooseAccountRow(index); });
}

// The chooser follows the current row of Users; a choice moves it there.
void TFormMain::ChooseAccountRow(int index) {
  try {
    qlb::data::TQlbTable& users = store_.QlbTableUsers;
    if (!users.Active()) return;
    users.First();
    // The index equals the row's position, because FillAccountChooser adds the rows in table order
    // from the first. The Eof check stops the walk if the table has become shorter since.
    for (int row = 0; row < index && !users.Eof(); ++row) users.Next();
  } catch (const std::exception& e) {
    LogError(e.what(), "");
  }
}

void TFormMain::FillAccountChooser() {
  const QString chosen = accountChooser_->currentText();
  QSignalBlocker blocker(accountChooser_);
  accountChooser_->clear();
  try {
    qlb::data::TQlbTable& users = store_.QlbTableUsers;
    if (users.Active()) {
      for (users.First(); !users.Eof(); users.Next()) {
        accountChooser_->addItem(AnsiToQString(users.FieldByName("Username")->AsString()),
                                 AnsiToQString(users.FieldByName("Website")->AsString()));
      }
      users.First();
    }
  } catch (const std::exception& e) {
    LogError(e.what(), "");
  }
  // The account chosen before the refill stays chosen if it is still there; otherwise the first
  // one is taken. The table already stands on its first row, so ChooseAccountRow is needed only
  // for a later one.
  const int kept = accountChooser_->findText(chosen);
  accountChooser_->setCurrentIndex(kept >= 0 ? kept : 0);
  if (kept > 0) ChooseAccountRow(kept);
  accountChooser_->setEnabled(accountChooser_->count() > 0);
}

std::string TFormMain::ChosenAccount() const { return QStringToAnsi(accountChooser_->currentText()); }

std::string TFormMain::CartServerKey(const std::string& accountName) {
  static constexpr char kFirst[] = "6789ABCDE";
  if (!accountName.empty()) {
    // The account's first character picks the server by its position in kFirst: '6' gives Server4,
    // '9' gives Server7, 'A' gives Server8 and 'E' gives Server12. The match is case-sensitive, so
    // 'a', any other character or an empty name gives SecureServer.
    for (int32_t i = 0; kFirst[i] != '\0'; ++i) {
      if (accountName[0] == kFirst[i]) return "Server" + std::to_string(4 + i);
    }
  }
  return "SecureServer";
}

std::string TFormMain::CartServerForAccount(const std::string& accountName) const {
  return TDeploySettings::Load(programFolder_).Value(kOrderServersSection, CartServerKey(accountName));
}

QString TFormMain::ReplyCodeToText(int64_t code) {
  if (code <= kLastOrderCount) return QString::number(code) + " New orders have been downloaded";
  switch (code) {
    case 10001: return "OK";
    case 10002: return "Invalid payment password";
    case 10004: return "Username not found";
    case 10007: return "No new orders";
    default: return "Failed";
  }
}

std::optional<int64_t> TFormMain::MstatusCode(const std::string& value) { return DecimalValue(value); }

void TFormMain::ipsHTTPS1Header(const std::string& name, const std::string& value) {
  // HTTP/2 sends header names in lower case.
  if (!SameLetters(name, "Mstatus")) return;
  const std::optional<int64_t> code = MstatusCode(value);
  if (!code) {
    DownloadSucceeded = false;
    SetStatusText("Failed");
    LogError("The order server's Mstatus header holds no decimal number", " method: ipsHTTPS1Header");
    return;
  }
  if (*code <= kLastOrderCount) {
    // The count is shown once the orders are in the store: a reply that
    // breaks off after its headers imports nothing.
    announcedCount_ = std::string(qlb::TrimBlanksAndControls(value));
    // The trimmed count waits in announcedCount_ until DoBatch shows it. Success is only
    // provisional at this point, as the body may still break off; Download takes it back then.
    SetStatusText("Downloading...");
    DownloadSucceeded = true;
    return;
  }
  DownloadSucceeded = false;
  if (*code == kCodeSelectServer) {
    // A box inside the transfer's callback would run a message loop in it.
    serverBoxPending_ = true;
    return;
  }
  // Only codes above 10000 other than 12007 get here, and DownloadSucceeded is already false. So
  // 10007 shows "No new orders" and starts no import.
  const QString text = ReplyCodeToText(*code);
  // The status bar's word is all the merchant sees: the log keeps the code
  // and, once the reply is in, what the server said.
  if (text == "Failed") unknownReplyCode_ = *code;
  SetStatusText(text);
}

// Gives "0" when the account has no rows in the table, and nullopt when the query fails, so the
// caller can tell an empty table from an error. The table name is joined into the SQL because a
// parameter can stand only for a value; the account name is bound.
std::optional<std::string> TFormMain::HighestShopperIdIn(const std::string& table, const std::string& accountName) {
  qlb::data::TQlbQuery& query = store_.QlbQuery2;
  try {
    query.Close();
    query.SetSQLText("SELECT max( ShopperID) FROM " + table + " where Username = :Username");
    query.ParamByName("Username")->SetAsString(accountName);
    query.Prepare();
    query.Open();
    qlb::data::TField* field = query.Fields().Fields(0);
    const std::string highest = field->IsNull() ? "0" : std::to_string(field->AsLargeInt());
    query.Close();
    return highest;
  } catch (const std::exception& e) {
    LogError(e.what(), " method:Download failed activating max query");
    // Closing after a failed query may fail as well; its own try keeps that from replacing the
    // nullopt result with an exception.
    try {
      query.Close();
    } catch (const std::exception&) {
      // The failure is logged already.
    }
    return std::nullopt;
  }
}

void TFormMain::Download(const std::string& AccountName) {
  // An account name that reads "Username" opens the preferences instead of sending a request.
  // DownloadSucceeded is left as it was, so no import follows.
  if (AccountName == "Username") {
    ShowPreferences();
    return;
  }
  const fs::path db = programFolder_ / "db";
  announcedCount_.clear();
  try {
    std::string secure;
    {
      qlb::data::TQlbQuery& users = store_.QlbQueryUsers;
      users.Close();
      users.SetSQLText("Select * From Users where Username = :Username");
      users.ParamByName("Username")->SetAsString(AccountName);
      users.Open();
      users.First();
      if (!users.Eof()) secure = users.FieldByName("Secure")->AsString();
      users.Close();
    }
    HighestShopperId = HighestShopperIdIn("Orders", AccountName).value_or("0");
    // The larger id of the two tables counts, so that archived orders are not asked for again.
    // With 950 in Orders and 1200 in the archive, mx is 1200. They are compared as numbers because
    // as text "950" would come after "1200". If the archive query fails, the id from Orders
    // stands.
    if (const std::optional<std::string> archived = HighestShopperIdIn("OrdersArchve", AccountName)) {
      try {
        if (std::stoll(*archived) > std::stoll(HighestShopperId)) HighestShopperId = *archived;
      } catch (const std::exception& e) {
        LogError(e.what(), " method: Download");
      }
    }

    const TDeploySettings settings = TDeploySettings::Load(programFolder_);
    const std::string key = CartServerKey(AccountName);
    const std::string host = settings.Value(kOrderServersSection, key);
    if (host.empty()) {
      throw std::runtime_error("no host for the order server " + key + " in " + kDeploymentFile);
    }
    const std::string caFile = settings.Value(kOrderServersSection, "CaFile");
    // A relative CA file lives in the program folder.
    fs::path caPath = AnsiToPath(caFile);
    if (!caFile.empty() && caPath.is_relative()) caPath = ProgramPath(programFolder_, caFile);
    ipsHTTPS1.SetCaFile(caPath);
    ipsHTTPS1.SetConnectTimeout(std::chrono::seconds(
        SecondsSetting(settings, "ConnectTimeout", static_cast<int32_t>(HttpsClient::kDefaultConnectTimeout.count()))));
    ipsHTTPS1.SetLowSpeedTime(std::chrono::seconds(
        SecondsSetting(settings, "LowSpeedTime", static_cast<int32_t>(HttpsClient::kDefaultLowSpeedTime.count()))));
    ipsHTTPS1.SetMaxReplyBytes(settings.MaxReplyBytes(kOrderServersSection));
    ipsHTTPS1.SetRequestTime(settings.RequestTime(kOrderServersSection));

    ipsHTTPS1.Reset();
    ipsHTTPS1.SetReplyFile(db / "Download.txt");
    serverBoxPending_ = false;
    const std::string body =
        FormBody().Add("mx", HighestShopperId).Add("v", "4.7").Add("id", AccountName).Add("pw", secure).Text();
    const std::string url = "https://" + host + "/kestrix/kestrix.php";
    // The transfer runs on its own thread: the headers and the progress come
    // back through the window's queue, in the order they arrived.
    TOrderCounter counter;
    // The handlers run on the transfer's thread, and only they touch counter while it runs. What
    // goes to the window is copied into the posted lambdas, as name, value and the status text may
    // be gone when the queue gets to them.
    ipsHTTPS1.SetHeaderHandler([this, &counter](const std::string& name, const std::string& value) {
      if (SameLetters(name, "Mstatus")) {
        // Only 0 to 10000 is announced. For any other code the counter stays at -1, so the body of
        // an error reply is not counted as orders.
        const std::optional<int64_t> code = MstatusCode(value);
        if (code && *code >= 0 && *code <= kLastOrderCount) counter.Announce(*code);
      }
      PostToGui([this, name, value] { ipsHTTPS1Header(name, value); });
    });
    ipsHTTPS1.SetBodyHandler([this, &counter](std::string_view piece) {
      // Only a reply that announced its count of orders counts them.
      if (counter.Announced() < 0 || !counter.Take(piece)) return;
      PostToGui([this, text = DownloadProgressText(counter.Count(), counter.Announced())] { SetStatusText(text); });
    });
    bool posted = false;
    try {
      RunOffGuiThread(
          [&] { posted = ipsHTTPS1.Post(url, body, "application/x-www-form-urlencoded"); },
          [this] { ipsHTTPS1.Cancel(); });
    } catch (...) {
      // Both handlers refer to the local counter. They are taken off on success and on failure
      // alike, or a later transfer would call into an object that no longer exists.
      ipsHTTPS1.SetHeaderHandler({});
      ipsHTTPS1.SetBodyHandler({});
      throw;
    }
    ipsHTTPS1.SetHeaderHandler({});
    ipsHTTPS1.SetBodyHandler({});
    ipsHTTPS1.SetReplyFile({});
    // Read only after the transfer, because the posted header handler sets it and the reply's text
    // is in the file by then. It is reset so that the next download does not log it again.
    if (unknownReplyCode_) {
      LogError("The order server answered with the reply code " + std::to_string(*unknownReplyCode_) +
                   ", which Kestrix does not know" + ServerTextOf(db / "Download.txt"),
               " method: ipsHTTPS1Header");
      unknownReplyCode_.reset();
    }
    if (serverBoxPending_) {
      serverBoxPending_ = false;
      MessageBoxes().Show(this, TMsgKind::Information, windowTitle(),
                          "Select the cart server for this account in the Veltaro accounts section.", TMsgButtons::Ok);
      SetStatusText(ReplyCodeToText(kCodeSelectServer));
    }
    // The header may already have set DownloadSucceeded to true before the body was cut off. Both
    // branches clear it, or the caller would import part of a reply.
    if (!posted && ipsHTTPS1.Cancelled()) {
      DownloadSucceeded = false;
      SetStatusText("Download cancelled.");
    } else if (!posted) {
      // Nothing of a reply that did not arrive whole is imported.
      DownloadSucceeded = false;
      LogError(ipsHTTPS1.ErrorText(), "");
      ShowDownloadFailure("the order server " + ipsHTTPS1.ShortReason());
    }
  } catch (const std::exception& e) {
    ipsHTTPS1.SetReplyFile({});
    DownloadSucceeded = false;
    LogError(e.what(), "");
    ShowDownloadFailure(e.what());
  }
  setEnabled(true);
  setCursor(Qt::ArrowCursor);
}

std::string TFormMain::ServerTextOf(const fs::path& reply) {
  // The reply's first line, printable and short: what the server says of
  // the code it sent.
  std::ifstream file(reply, std::ios::binary);
  std::string line;
  if (!file || !std::getline(file, line)) return {};
  std::string text;
  for (const char c : line) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and get dropped
    // along with the control characters. A CR at the end of the line goes out here too.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) text += c;
    if (text.size() >= kServerTextChars) break;
  }
  return text.empty() ? std::string() : "; its text: " + text;
}

void TFormMain::ShowDownloadFailure(const std::string& reason) {
  const QString text = AnsiToQString("Download failed: " + reason);
  SetStatusText(text);
  // Only a download started by a click opens a box. The timer's runs leave just the status text,
  // so no box waits for an answer while nobody is there.
  if (downloadByHand_) MessageBoxes().Show(this, TMsgKind::Warning, windowTitle(), text, TMsgButtons::Ok);
}

// Pieces may break anywhere, even inside the marker or between CR and LF; the members carry the
// state from one call to the next. The reply's first line is dropped, and each later line goes to
// the orders or, after the marker, to the items.
void TReplySplitter::Take(std::string_view piece) {
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    if (first_) {
      if (end == std::string_view::npos) return;
      first_ = false;
    } else {
      lineStarted_ = true;
      TakeLinePart(piece.substr(0, end));
      if (end == std::string_view::npos) return;
      EndLine();
    }
    piece.remove_prefix(end + 1);
  }
}

void TReplySplitter::Finish() {
  // Ends a last line that had no line break. After a reply that ends in a line break lineStarted_
  // is false, so no empty line is added.
  if (!first_ && lineStarted_) EndLine();
}

void TReplySplitter::TakeLinePart(std::string_view part) {
  if (decided_) {
    PutHoldingReturn(part);
    return;
  }
  pending_.append(part);
  // Only the first marker line counts, and a longer line (a CR allowed) is not it.
  static constexpr size_t kMarkerLength = std::char_traits<char>::length(kOrdersMarker);
  // Up to 16 bytes the line may still be the marker with its CR, so nothing is written yet; the
  // 17th byte rules that out. Among the items there is nothing to wait for, and each part passes
  // straight through.
  if (!inItems_ && pending_.size() <= kMarkerLength + 1) return;
  decided_ = true;
  const std::string start = std::move(pending_);
  pending_.clear();
  PutHoldingReturn(start);
}

void TReplySplitter::PutHoldingReturn(std::string_view bytes) {
  if (bytes.empty()) return;
  // A CR at the end of a part is held back, as it may belong to the line break. If more of the
  // line follows, as in "ab\r" then "cd", it is written first. If the line ends, EndLine drops it,
  // so "ab\r" then "\n" gives "ab\r\n" and not two CRs.
  if (heldReturn_) Put("\r");
  heldReturn_ = bytes.back() == '\r';
  if (heldReturn_) bytes.remove_suffix(1);
  Put(bytes);
}

void TReplySplitter::Put(std::string_view bytes) {
  if (!bytes.empty()) (inItems_ ? items_ : orders_)(bytes);
}

void TReplySplitter::EndLine() {
  bool marker = false;
  // An undecided line is still whole in pending_, short enough to be compared with the marker. The
  // marker itself is written nowhere; a second one, after inItems_ is set, goes out as an ordinary
  // item line.
  if (!decided_) {
    std::string_view line = pending_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    marker = !inItems_ && line == kOrdersMarker;
    if (!marker) Put(line);
  }
  if (marker) {
    inItems_ = true;
  } else {
    Put("\r\n");
  }
  pending_.clear();
  decided_ = false;
  heldReturn_ = false;
  lineStarted_ = false;
}

void TFormMain::SplitReply(std::string_view reply, std::string& orders, std::string& items) {
  orders.clear();
  items.clear();
  // For example, "ok\nA;1\n<-- Orders -- >\nA;x" gives "A;1\r\n" in orders and "A;x\r\n" in items:
  // "ok" is the skipped first line, and Finish ends the last one.
  TReplySplitter splitter([&orders](std::string_view bytes) { orders.append(bytes); },
                          [&items](std::string_view bytes) { items.append(bytes); });
  splitter.Take(reply);
  splitter.Finish();
}

void TFormMain::SplitReplyFile() { SplitReplyFiles(programFolder_ / "db"); }

void TFormMain::SplitReplyFiles(const fs::path& db) {
  std::ifstream file(db / "Download.txt", std::ios::binary);
  if (!file) throw std::runtime_error("Cannot open " + PathToAnsi(db / "Download.txt"));
  TPrivateFileWriter orders(db / "Orders.txt");
  TPrivateFileWriter items(db / "Items.txt");
  TReplySplitter splitter([&orders](std::string_view bytes) { orders.Write(bytes); },
                          [&items](std::string_view bytes) { items.Write(bytes); });
  // The reply may be large: it passes through one buffer.
  std::vector<char> buffer(256 * 1024);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and fails the stream, yet gcount still tells how many
    // bytes arrived. They are taken before the loop tests the stream again.
    splitter.Take(std::string_view(buffer.data(), static_cast<size_t>(file.gcount())));
  }
  if (file.bad()) throw std::runtime_error("Cannot read " + PathToAnsi(db / "Download.txt"));
  splitter.Finish();
  // Closing here rather than in the destructors writes out the buffers and turns a failed write
  // into an exception, so the import does not start on a truncated file.
  orders.Close();
  items.Close();
}

void TFormMain::ImportReplyFiles(TMainStore& store, const std::atomic<bool>& stop) {
  const fs::path db = programFolder_ / "db";
  struct TMove {
    qlb::data::TQlbTable* Table;
    const char* File;
    int32_t Columns;
  };
  const TMove moves[] = {{&store.QlbTableOrders, "Orders.txt", kOrderColumnCount},
                         {&store.QlbTableItems, "Items.txt", kItemColumnCount}};
  qlb::data::TQlbDatabase& database = store.QlbDatabase1;
  database.StartTransaction();
  try {
    int shown = -1;
    for (size_t i = 0; i < std::size(moves); ++i) {
      const TMove& move = moves[i];
      qlb::data::TQlbBatchMove batchMove(nullptr);
      batchMove.SetQlbDataSet(move.Table);
      batchMove.FileName = PathToAnsi(db / move.File);
      batchMove.FileType = qlb::data::tffSDF;
      batchMove.CharSet = qlb::data::tcsAnsi;
      batchMove.Quote = '"';
      batchMove.Separator = ';';
      batchMove.Direction = qlb::data::bmdImport;
      batchMove.ColumnNames = false;
      batchMove.Mode = qlb::data::tbmAppend;
      batchMove.SetMappings(PositionalMappings(move.Columns));
      // The orders are most of the work: they take the first 90 percent.
      batchMove.OnProgress = [&, i](qlb::data::TComponent*, uint8_t percent, bool& stopNow) {
        // Orders at 50 percent show as 45 and items at 50 percent as 95. The last value shown is
        // kept across both files, so the status is posted only when the number changes.
        const int done = i == 0 ? percent * 9 / 10 : 90 + percent / 10;
        if (OnImportProgress) OnImportProgress(done);
        stopNow = stop.load();
        if (done == shown) return;
        shown = done;
        PostToGui([this, done] {
          SetStatusText("Moving new orders into the current database.. " + QString::number(done) + "%");
        });
      };
      move.Table->Open();
      try {
        batchMove.Execute();
      } catch (const std::exception&) {
        // Once a stop was asked for, whatever Execute throws counts as the cancel and not as an
        // import failure.
        if (stop.load()) throw TImportCancelled();
        throw;
      }
      // Execute may also return normally after a stop, with only part of the file moved. Without
      // this check that part would be committed.
      if (stop.load()) throw TImportCancelled();
    }
    database.Commit();
  } catch (...) {
    // Takes back the rows of both tables, so orders never stay behind without their items. The
    // exception goes on so that DoBatch can tell a cancel from a failure.
    database.Rollback();
    throw;
  }
}

bool TFormMain::DeleteTransferFiles() {
  bool found = false;
  for (const char* name : {"Download.txt", "Orders.txt", "Items.txt"}) {
    std::error_code error;
    // The removal stands before found, so it is tried for each of the three names; the other way
    // round, the first hit would skip the rest. The error code keeps a missing file from throwing.
    found = fs::remove(programFolder_ / "db" / name, error) || found;
  }
  return found;
}

void TFormMain::DoBatch() {
  SetStatusText("Moving new orders into the current database..");
  bool imported = false;
  bool cancelled = false;
  try {
    // The status shows before the import; what waits is let through, no more.
    Clock().ProcessMessagesFor(0);
    // The import runs on a session of its own, in one transaction: a
    // cancel or a failure leaves none of the reply's rows behind.
    std::atomic<bool> stop{false};
    RunOnOwnSession(
        [&](TMainStore& store) {
          SplitReplyFile();
          ImportReplyFiles(store, stop);
        },
        [&stop] { stop.store(true); });
    imported = true;
  } catch (const TImportCancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    LogError(e.what(), " method: DoBatch");
  }
  // Done after success, cancel and failure alike, before any message box can hold things up.
  // ResetDB then reopens the tables of the window's own store, as the import ran on another
  // session.
  DeleteTransferFiles();
  ResetDB();
  if (cancelled) {
    SetStatusText("Import cancelled: the new orders come again with the next download.");
  } else if (!imported) {
    ShowDownloadFailure(kImportFailedReason);
  } else if (!announcedCount_.empty()) {
    // A count as the progress writes it ("2,000"); other text as it came.
    const std::optional<int64_t> count = MstatusCode(announcedCount_);
    SetStatusText((count ? QLocale().toString(static_cast<qlonglong>(*count)) : AnsiToQString(announcedCount_)) +
                  " New orders have been downloaded");
  } else {
    SetStatusText("Download complete.");
  }
  announcedCount_.clear();
}

void TFormMain::CopyProxySettings() {
  qlb::data::TQlbTable& proxy = store_.QlbTableProxy;
  if (!proxy.Active() || proxy.Eof()) throw std::runtime_error("No proxy settings");
  // Starts from the present proxy and applies it after each field. If a later field cannot be
  // read, such as the port, the ones before it are already in effect.
  THttpsProxy settings = ipsHTTPS1.Proxy();
  settings.User = proxy.FieldByName("User")->AsString();
  ipsHTTPS1.SetProxy(settings);
  settings.Password = proxy.FieldByName("Pass")->AsString();
  ipsHTTPS1.SetProxy(settings);
  settings.Server = proxy.FieldByName("Server")->AsString();
  ipsHTTPS1.SetProxy(settings);
  settings.Port = proxy.FieldByName("Port")->AsInteger();
  ipsHTTPS1.SetProxy(settings);
}

void TFormMain::dxBarButtonDownloadClick() { dxBarButton1Click(); }

void TFormMain::dxBarButton1Click() {
  if (downloadRunning_ || WorkBusy()) return;
  TDownloadRun run(downloadRunning_, Command("&Download "), Command("Download"));
  try {
    try {
      CopyProxySettings();
    } catch (const std::exception&) {
      // No proxy row or no usable port: the request goes as before.
    }
    bool started = false;
    downloadByHand_ = true;
    try {
      Download(ChosenAccount());
      started = true;
    } catch (const std::exception&) {
      MessageBoxes().Show(this, TMsgKind::Information, windowTitle(), "No account selected", TMsgButtons::Ok);
    }
    // Download handles most of its errors itself and does not throw them, so having returned is
    // not enough: DownloadSucceeded decides whether there is a whole reply to import.
    if (started && DownloadSucceeded) DoBatch();
  } catch (const std::exception& e) {
    LogError(e.what(), " method:Downloadbuttonclick problem with username assignment");
  }
  downloadByHand_ = false;
  DownloadSucceeded = false;
  DeleteTransferFiles();
}

void TFormMain::Timer2Timer() {
  // A tick while an export or report runs waits for the next one.
  if (!AutoDownload || downloadRunning_ || workRunning_) return;
  TDownloadRun run(downloadRunning_, Command("&Download "), Command("Download"));
  try {
    if (!DownloadAllAccounts) {
      Download(ChosenAccount());
      if (DownloadSucceeded) DoBatch();
      DownloadSucceeded = false;
    } else {
      // DoBatch reopens every table: the walk goes by the names read first.
      qlb::data::TQlbTable& users = store_.QlbTableUsers;
      const int32_t current = users.RecNo();
      std::vector<std::string> accounts;
      for (users.First(); !users.Eof(); users.Next()) {
        accounts.push_back(std::string(qlb::TrimBlanksAndControls(users.FieldByName("Username")->AsString())));
      }
      // Each account is imported before the next one is asked, because every download uses the
      // same Download.txt. Clearing DownloadSucceeded in between keeps one account's success from
      // starting an import for the next.
      for (const std::string& account : accounts) {
        Download(account);
        if (DownloadSucceeded) DoBatch();
        DownloadSucceeded = false;
      }
      // Puts the user back on the row that was current before the walk, provided the table is open
      // again and had a current row.
      if (users.Active() && current > 0) users.SetRecNo(current);
    }
  } catch (const std::exception& e) {
    LogError(e.what(), " method:autodownload problem with username assignment");
  }
  DownloadSucceeded = false;
  DeleteTransferFiles();
}

}  // namespace kestrix

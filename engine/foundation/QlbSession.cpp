#include "foundation/QlbSession.h"

#include <utility>

#include "platform/PlatformRandom.h"

namespace qlb {

int32_t DrawSessionId() {
  uint32_t id;
  do {
    id = platform::RandomBelow(2147483647u);
  } while (id == 0);
  return static_cast<int32_t>(id);
}

TSessionList::~TSessionList() { DisconnectAll(); }

void TSessionList::DisconnectAll() {
  // Disconnected outside the lock: closing a session takes its tables'
  // mutexes, and code running under those looks sessions up.
  std::vector<std::shared_ptr<TQlbSession>> sessions;
  {
    TvrLockGuard guard(lock_);
    sessions = sessions_;
  }
  for (const auto& session : sessions) {
    if (session) session->Disconnect();
  }
  {
    TvrLockGuard guard(lock_);
    sessions_.clear();
  }
  // Freed outside the lock; a holder elsewhere keeps its session alive.
}

std::shared_ptr<TQlbSession>* TSessionList::Slot(int32_t number) {
  if (number < 1 || number > static_cast<int32_t>(sessions_.size())) return nullptr;
  std::shared_ptr<TQlbSession>& slot = sessions_[static_cast<size_t>(number - 1)];
  return slot ? &slot : nullptr;
}

int32_t TSessionList::Add(std::unique_ptr<TQlbSession>& session) {
  if (!session) return -1;
  TvrLockGuard guard(lock_);
  size_t position = 0;
  while (position < sessions_.size() && sessions_[position]) ++position;
  if (position == sessions_.size()) {
    if (sessions_.size() >= static_cast<size_t>(kMaxSessions)) return -1;
    sessions_.emplace_back();
  }
  sessions_[position] = std::shared_ptr<TQlbSession>(std::move(session));
  return static_cast<int32_t>(position) + 1;
}

void TSessionList::Remove(int32_t number) {
  std::shared_ptr<TQlbSession> removed;  // declared first: freed after the lock is left
  {
    TvrLockGuard guard(lock_);
    std::shared_ptr<TQlbSession>* slot = Slot(number);
    if (slot == nullptr) return;
    removed = *slot;
  }
  // The session stays registered while it closes (its tables and compiler
  // look it up by number), but the lock is not held: closing takes table
  // mutexes, under which code looks sessions up.
  removed->Disconnect();
  TvrLockGuard guard(lock_);
  // Disconnect may have reached the registry again; look the number up anew.
  std::shared_ptr<TQlbSession>* slot = Slot(number);
  if (slot != nullptr && *slot == removed) slot->reset();
}

bool TSessionList::Exists(int32_t number) {
  TvrLockGuard guard(lock_);
  return Slot(number) != nullptr;
}

std::shared_ptr<TQlbSession> TSessionList::GetSession(int32_t number) {
  TvrLockGuard guard(lock_);
  std::shared_ptr<TQlbSession>* slot = Slot(number);
  return slot ? *slot : nullptr;
}

bool TSessionList::IsConnected(int32_t number) {
  TvrLockGuard guard(lock_);
  std::shared_ptr<TQlbSession>* slot = Slot(number);
  return slot != nullptr && (*slot)->IsConnected();
}

}  // namespace qlb

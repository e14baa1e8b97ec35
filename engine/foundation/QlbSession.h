// Sessions and the session registry. A session is one connection
// to one database (a local session over its files, or a remote one over a
// server); the engine API creates it, registers it here for its small session
// number, connects it and finally removes it. Relation handles, the session
// services and the API's session handles are built on that number.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/QlbThreadAnnotations.h"
#include "foundation/vrClasses.h"

namespace qlb {

// The abstract session, with its operations in their fixed order.
class TQlbSession {
 public:
  TQlbSession() = default;
  virtual ~TQlbSession() = default;
  TQlbSession(const TQlbSession&) = delete;
  TQlbSession& operator=(const TQlbSession&) = delete;

  virtual bool IsConnected() = 0;
  // Opens the session under its registry number; 0 or above on success
  // (a remote session answers its server's connection id), negative on failure.
  virtual int16_t Connect(uint16_t sessionNumber) = 0;
  // Closes the session and releases what it holds.
  virtual void Disconnect() = 0;
};

// A random non-zero session id below 2147483647, from the kernel's generator.
int32_t DrawSessionId();

// The registry: numbers 1..kMaxSessions, the lowest free one given first.
// Lookups hand out shared ownership, so a session that one thread is using
// stays alive while another thread removes it; the removal disconnects it at
// once and the last holder frees it.
class TSessionList {
 public:
  static constexpr int32_t kMaxSessions = 100;

  TSessionList() = default;
  // Disconnects every registered session in number order, then frees them.
  ~TSessionList();
  void DisconnectAll();
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // Registers the session under the lowest free number and takes it over
  // (the pointer is emptied). -1 when all numbers are taken: the session
  // then stays with the caller.
  int32_t Add(std::unique_ptr<TQlbSession>& session);
  // Disconnects the session (under the registry's lock, so Disconnect must not
  // wait for a thread that uses the registry) and frees its number; an unused
  // number is ignored.
  void Remove(int32_t number);
  bool Exists(int32_t number);
  // The session of the number, or empty when the number is not in use.
  std::shared_ptr<TQlbSession> GetSession(int32_t number);
  // True when the session exists and answers that it is connected.
  bool IsConnected(int32_t number);

 private:
  std::shared_ptr<TQlbSession>* Slot(int32_t number) REQUIRES(lock_);

  // Re-entrant: a session's Disconnect may look itself up again.
  TvrCriticalSection lock_;
  std::vector<std::shared_ptr<TQlbSession>> sessions_ GUARDED_BY(lock_);  // position = number - 1
};

// An engine owns its registry (foundation/QlbEngine.h); the global lookups
// there serve the default engine.

}  // namespace qlb

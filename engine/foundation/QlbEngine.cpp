/*
 * Hands out the process's engine, its parts made on demand and its session registry; the free
 * functions all go through SessionList, so calling any of them also arranges the disconnect at
 * exit.
 */
#include "foundation/QlbEngine.h"

#include "foundation/QlbProcessObject.h"

namespace qlb {

TQlbEngine& TQlbEngine::Default() {
  static TProcessObject<TQlbEngine> engine;
  return engine.Get();
}

TQlbEnginePart& TQlbEngine::PartOf(TQlbEnginePartKind kind, std::unique_ptr<TQlbEnginePart> (*make)()) {
  const auto index = static_cast<size_t>(kind);
  // Threads that ask at once wait for a single make; if it throws, the flag stays unset and the
  // next ask tries again.
  std::call_once(partsMade_[index], [&] { parts_[index] = make(); });
  return *parts_[index];
}

namespace {

// Disconnects the default engine's sessions when the static objects go.
class TDisconnectAtExit {
 public:
  TDisconnectAtExit() = default;
  ~TDisconnectAtExit() { TQlbEngine::Default().Sessions().DisconnectAll(); }
  TDisconnectAtExit(const TDisconnectAtExit&) = delete;
  TDisconnectAtExit& operator=(const TDisconnectAtExit&) = delete;
};

}  // namespace

TSessionList& SessionList() {
  // Built on the first call, so reaching the registry through Default().Sessions() alone arranges
  // nothing.
  static TDisconnectAtExit disconnectAtExit;
  return TQlbEngine::Default().Sessions();
}

bool SessionExists(int32_t number) { return SessionList().Exists(number); }

std::shared_ptr<TQlbSession> GetSession(int32_t number) { return SessionList().GetSession(number); }

bool SessionConnected(int32_t number) { return SessionList().IsConnected(number); }

}  // namespace qlb

/*
 * Looks up engine sessions by number as borrowed local-session pointers, and turns a caught
 * exception into a result code.
 */
#include "tables/QlbLocSessIntf.h"

#include <exception>
#include <memory>
#include <string>

#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrClasses.h"
#include "foundation/vrUtils.h"

namespace qlb {

IQlbLocalSession* FindLocalSessionIntf(TQlbEngine& engine, int32_t sessionNumber) {
  const std::shared_ptr<TQlbSession> session = engine.Sessions().GetSession(sessionNumber);
  return dynamic_cast<IQlbLocalSession*>(session.get());
}

// A session of another type throws here, whereas FindLocalSessionIntf returns null for it just as
// for a missing one.
IQlbLocalSession* GetLocalSessionIntf(TQlbEngine& engine, int32_t sessionNumber) {
  const std::shared_ptr<TQlbSession> session = engine.Sessions().GetSession(sessionNumber);
  if (session == nullptr) return nullptr;
  auto* local = dynamic_cast<IQlbLocalSession*>(session.get());
  if (local == nullptr) throw EvrException("Invalid class typecast");
  return local;
}

// Call only inside a catch handler: the bare throw re-raises the current exception to sort it by
// type, and terminates the program if none is active.
TQlbResult RecordCaughtException(TQlbServices& services, int16_t unrecorded) {
  try {
    throw;
  } catch (const EQlbEngine& e) {
    // Keeps the error already held by services; unrecorded, say 5, yields -5 only when that code
    // is not negative.
    if (e.ErrorCode == EQlbEngine::kAlreadyRecorded) {
      return services.ErrorCode() < 0 ? services.ErrorCode() : static_cast<TQlbResult>(-unrecorded);
    }
    std::string detail;
    WideToShortStr(detail, e.Description.c_str(), 255);
    services.SetError(e.ErrorCode, detail);
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const std::exception& e) {
    return services.Fail(kMsgException, e.what());
  }
}

}  // namespace qlb

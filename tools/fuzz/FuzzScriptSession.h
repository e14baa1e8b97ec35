// A local session with the script module started, registered once for a
// fuzz target's whole run, so that a coder has a session to resolve against.
#pragma once

#include <memory>

#include "foundation/QlbSession.h"
#include "script/QlbMemberSignatures.h"
#include "tables/QlbLocSess.h"

namespace qlb::fuzz {

struct ScriptSession {
  ScriptSession() {
    std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    Number = SessionList().Add(session);
    FindLocalSession(TQlbEngine::Default(), Number)->Connect(static_cast<uint16_t>(Number));
  }
  TScriptModuleUse Module;
  int32_t Number = 0;
};

}  // namespace qlb::fuzz

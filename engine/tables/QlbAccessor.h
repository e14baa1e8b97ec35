// The record accessor: a cursor over one relation of a local session. Only
// the operations that the local session and the database context call are
// declared here for now; the accessor itself arrives with its own module and
// replaces this declaration (its names are these).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/QlbErrors.h"

namespace qlb {

class TQlbAccessor {
 public:
  TQlbAccessor() = default;
  virtual ~TQlbAccessor() = default;
  TQlbAccessor(const TQlbAccessor&) = delete;
  TQlbAccessor& operator=(const TQlbAccessor&) = delete;

  // The relation slot the accessor reads.
  virtual uint16_t GetSlot() const = 0;
  // Pushes (pops) the position onto (from) the session's stack.
  virtual void SavePosition() = 0;
  virtual void RestorePosition() = 0;
  // Navigation: 0, or a negative engine error (-19 past the last record).
  virtual TQlbResult First() = 0;
  virtual TQlbResult Next() = 0;
  virtual TQlbResult GetFieldAsWideString(int32_t column, std::u16string& text) = 0;
  // Lets a calculation run against a given record image; the previous buffer
  // comes back and is handed to RestoreBuffer afterwards.
  virtual uint8_t* SubstituteBuffer(uint8_t* buffer) = 0;
  virtual void RestoreBuffer(uint8_t* buffer) = 0;
};

}  // namespace qlb

// The local cursor: cursor table, construction, record operations, columns,
// navigation, the upkeep of its lists and record copying.
#include "api/QlbCursor.h"

#include <array>
#include <utility>

#include "foundation/QlbServices.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

// ---------------------------------------------------------------------------
// The cursor table

namespace {

// Entry h - 1 holds the cursor of handle h. Used on the API's thread only.
std::array<std::unique_ptr<TQlbCursor>, kCursorTableSize>& CursorTable() {
  static std::array<std::unique_ptr<TQlbCursor>, kCursorTableSize> table;
  return table;
}

bool IsTableHandle(int32_t handle) { return handle >= 1 && handle <= kCursorTableSize; }

}  // namespace

TQlbCursor* GetCursor(int32_t handle) {
  return IsTableHandle(handle) ? CursorTable()[static_cast<size_t>(handle - 1)].get() : nullptr;
}

void SetCursor(int32_t handle, std::unique_ptr<TQlbCursor> cursor) {
  if (!IsTableHandle(handle)) return;
  // The old cursor goes after the entry holds the new one, so that its
  // destruction never sees a half-changed table.
  std::unique_ptr<TQlbCursor> old = std::exchange(CursorTable()[static_cast<size_t>(handle - 1)], std::move(cursor));
}

int32_t LowestFreeCursorHandle() {
  for (int32_t h = 1; h <= kCursorTableSize; ++h) {
    if (GetCursor(h) == nullptr) return h;
  }
  return 0;
}

void ShutDownCursors() {
  for (int32_t h = 1; h <= kCursorTableSize; ++h) {
    TQlbCursor* cursor = GetCursor(h);
    if (cursor == nullptr) continue;
    cursor->Clear();
    SetCursor(h, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Construction

TQlbCursor::TQlbCursor(int16_t cursorHandle, std::string_view accessorName, uint16_t slot, TQlbLocalSession& session)
    : session_(&session),
      slot_(slot),
      relationHandle_(session.RelationHandle(slot)),
      accessor_(std::make_unique<TQlbAccessor>(session, accessorName, slot)),
      markList_(std::make_unique<TQlbBookmarkList>(kListCapacity)),
      savedList_(std::make_unique<TQlbBookmarkList>(kListCapacity)),
      cursorHandle_(cursorHandle) {}

TQlbCursor::~TQlbCursor() = default;

uint16_t TQlbCursor::SessionNumber() const { return session_->SessionNumber(); }

void TQlbCursor::Clear() {
  accessor_->Cancel();
  markList_->Clear();
  savedList_->Clear();
}

}  // namespace qlb

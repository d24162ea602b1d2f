// The process broker: answers OpenProcess and DuplicateHandle from other
// layer processes. (Start-up stub until the broker lands.)
#include "kernel/handles.h"
#include "kernel/hooks.h"

namespace ntl {

void broker_start() {}

BOOL broker_duplicate(HANDLE, HANDLE, HANDLE *, DWORD, BOOL, DWORD) {
  return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace ntl

// The part of zarn-winpoke that runs inside the driver: a WH_GETMESSAGE hook on the thread
// of an open popup menu. Wine gives no process the items of another process's menu, so
// zarn-winpoke hooks the menu's thread with this DLL and posts it a request; the hook reads
// the menu there and hands the lines back through a named shared memory block (a text that
// starts with '!' is an error).
#include <windows.h>

#include <cstring>
#include <string>

#include "zarn_winpoke_menu.h"

namespace {

// The request may be peeked more than once, and the DLL can stay loaded after the hook is
// gone: each request carries a new token in wParam and is answered once.
WPARAM g_last_token = 0;

void answer(const std::string& text) {
  HANDLE map = OpenFileMappingW(FILE_MAP_WRITE, FALSE, zarn_winpoke::kMenuMapping);
  HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, zarn_winpoke::kMenuDone);
  if (map != nullptr) {
    if (void* view = MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, zarn_winpoke::kMenuMappingSize)) {
      const size_t room = zarn_winpoke::kMenuMappingSize - sizeof(DWORD);
      const DWORD n = static_cast<DWORD>(text.size() < room ? text.size() : room);
      std::memcpy(static_cast<char*>(view) + sizeof(DWORD), text.data(), n);
      std::memcpy(view, &n, sizeof n);
      UnmapViewOfFile(view);
    }
    CloseHandle(map);
  }
  if (done != nullptr) {
    SetEvent(done);
    CloseHandle(done);
  }
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK zarn_winpoke_get_message(int code, WPARAM wp,
                                                                          LPARAM lp) {
  static const UINT request = RegisterWindowMessageW(zarn_winpoke::kMenuRequest);
  auto* msg = reinterpret_cast<MSG*>(lp);
  if (code == HC_ACTION && msg != nullptr && msg->message == request && request != 0) {
    if (msg->wParam != g_last_token) {
      g_last_token = msg->wParam;
      const LRESULT menu = SendMessageW(msg->hwnd, zarn_winpoke::kGetHmenu, 0, 0);
      answer(menu == 0 ? std::string("!the popup menu gave no menu handle")
                       : zarn_winpoke::format_menu(reinterpret_cast<HMENU>(menu)));
    }
    msg->message = WM_NULL;  // nobody else needs it
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

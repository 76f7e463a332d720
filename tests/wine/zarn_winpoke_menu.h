#pragma once
// What zarn-winpoke and its hook DLL share: the names of the request, the shared memory and
// its event, and the text of a menu (one line per item, submenus indented).
#include <windows.h>

#include <string>

namespace zarn_winpoke {

constexpr UINT kGetHmenu = 0x01E1;  // MN_GETHMENU
constexpr wchar_t kMenuRequest[] = L"ZarnWinpokeReadMenu";
constexpr wchar_t kMenuMapping[] = L"Local\\ZarnWinpokeMenu";
constexpr wchar_t kMenuDone[] = L"Local\\ZarnWinpokeMenuDone";
constexpr DWORD kMenuMappingSize = 65536;  // a DWORD length, then the UTF-8 text

inline std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

// "ID<TAB>FLAGS<TAB>TEXT\n" per item; FLAGS is a comma list of checked, greyed, popup and
// separator, or "-". A submenu's items follow it, indented by two spaces per level.
inline void format_menu_items(HMENU menu, int depth, std::string* out) {
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[512] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
    mi.dwTypeData = text;
    mi.cch = 511;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi)) continue;
    std::string flags;
    auto add = [&flags](const char* f) {
      if (!flags.empty()) flags += ",";
      flags += f;
    };
    if (mi.fState & MFS_CHECKED) add("checked");
    if (mi.fState & MFS_GRAYED) add("greyed");
    if (mi.hSubMenu != nullptr) add("popup");
    if (flags.empty()) flags = "-";
    // Some systems report a separator greyed too; it is just a separator.
    if (mi.fType & MFT_SEPARATOR) flags = "separator";
    out->append(static_cast<size_t>(depth) * 2, ' ');
    *out += std::to_string(mi.hSubMenu != nullptr ? 0u : mi.wID) + "\t" + flags + "\t" +
            utf8(text) + "\n";
    if (mi.hSubMenu != nullptr) format_menu_items(mi.hSubMenu, depth + 1, out);
  }
}

inline std::string format_menu(HMENU menu) {
  std::string out;
  format_menu_items(menu, 0, &out);
  return out;
}

}  // namespace zarn_winpoke

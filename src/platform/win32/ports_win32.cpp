#include "platform/ports.h"

#include <windows.h>

#include "platform/win32/text_win32.h"

namespace zarn::platform {

std::vector<std::string> list_serial_ports(const MachinePaths& /*paths*/) {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return out;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t value_name[256];
    BYTE data[256];
    DWORD name_len = 256;  // both sizes are reset before every call
    DWORD data_len = sizeof data;
    DWORD type = 0;
    // A value whose name or data does not fit these buffers ends the list.
    if (RegEnumValueW(key, index, value_name, &name_len, nullptr, &type, data, &data_len) !=
        ERROR_SUCCESS) {
      break;
    }
    if (type != REG_SZ || data_len < 2) continue;
    const wchar_t* w = reinterpret_cast<const wchar_t*>(data);
    size_t n = 0;
    while (n < data_len / 2 && w[n] != L'\0') ++n;
    out.push_back(wide_to_utf8(std::wstring_view(w, n)));
  }
  RegCloseKey(key);
  return out;
}

// COM ports keep their names across replugs; a device is followed by its port name.
bool port_usb_identity(const MachinePaths& /*paths*/, const std::string& /*port*/,
                       UsbIdentity* /*out*/) {
  return false;
}

}  // namespace zarn::platform

// The device tree through SetupAPI and the configuration manager. Instances are CfgMgr
// DEVINSTs; the device-info lists stay open while the tree lives, so that the properties of
// the devices they hold can be read.
#include "platform/device_tree.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <map>

#include "platform/win32/text_win32.h"

namespace zarn::platform {
namespace {

// GUID_DEVINTERFACE_COMPORT
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

constexpr DWORD kNameBufferBytes = 512;
constexpr DWORD kHardwareIdBufferBytes = 1024;
// In bytes, as RegQueryValueExW counts: 128 bytes hold 64 UTF-16 units, the terminator included.
constexpr DWORD kPortNameBytes = 128;
// In characters, not bytes, as CM_Get_Device_IDW takes its length.
constexpr ULONG kDeviceIdChars = 512;

// A wide text of at most `chars` characters, up to its terminator.
std::string narrow(const wchar_t* w, size_t chars) {
  // Stops at the first NUL or at `chars`, whichever comes first, so an unterminated buffer never
  // reads past its end.
  size_t n = 0;
  while (n < chars && w[n] != L'\0') ++n;
  return wide_to_utf8(std::wstring_view(w, n));
}

class Win32DeviceTree final : public DeviceTree {
 public:
  Win32DeviceTree() = default;
  Win32DeviceTree(const Win32DeviceTree&) = delete;
  Win32DeviceTree& operator=(const Win32DeviceTree&) = delete;
  ~Win32DeviceTree() override {
    // Lists are closed only here, so every Entry handle stays valid while the tree lives.
    for (const HDEVINFO list : lists_) SetupDiDestroyDeviceInfoList(list);
  }

  bool com_port_devices(std::vector<DevInst>* out) override {
    return take(SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
                out);
  }

  bool all_devices(std::vector<DevInst>* out) override {
    return take(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES),
                out);
  }

  bool device_id(DevInst d, std::string* id) override {
    wchar_t buf[kDeviceIdChars] = {};
    if (CM_Get_Device_IDW(d, buf, kDeviceIdChars, 0) != CR_SUCCESS) return false;
    *id = narrow(buf, kDeviceIdChars);
    return true;
  }

  bool parent(DevInst d, DevInst* out) override {
    DEVINST up = 0;
    if (CM_Get_Parent(&up, d, 0) != CR_SUCCESS) return false;
    *out = up;
    return true;
  }

  bool port_name(DevInst d, std::string* name) override {
    // Only devices returned by an earlier com_port_devices or all_devices call have an entry; any
    // other DevInst gives false.
    const Entry* e = entry(d);
    if (e == nullptr) return false;
    // Copied because the SetupAPI calls take a non-const pointer.
    SP_DEVINFO_DATA data = e->data;
    const HKEY key = SetupDiOpenDevRegKey(e->list, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return false;
    wchar_t buf[kPortNameBytes / sizeof(wchar_t)] = {};
    DWORD type = 0;
    // Passed in as the buffer's capacity; on return it holds the bytes actually written.
    DWORD size = kPortNameBytes;
    const LSTATUS rc =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    *name = narrow(buf, size / sizeof(wchar_t));
    return true;
  }

  bool text(DevInst d, DeviceText which, std::string* utf8) override {
    const Entry* e = entry(d);
    if (e == nullptr) return false;
    SP_DEVINFO_DATA data = e->data;
    // Any DeviceText other than kFriendlyName reads the device description.
    const DWORD prop = which == DeviceText::kFriendlyName ? SPDRP_FRIENDLYNAME : SPDRP_DEVICEDESC;
    wchar_t buf[kNameBufferBytes / sizeof(wchar_t)] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(e->list, &data, prop, &type,
                                           reinterpret_cast<BYTE*>(buf), kNameBufferBytes,
                                           nullptr)) {
      return false;
    }
    *utf8 = narrow(buf, kNameBufferBytes / sizeof(wchar_t));
    return true;
  }

  bool hardware_ids(DevInst d, std::vector<std::string>* ids) override {
    const Entry* e = entry(d);
    if (e == nullptr) return false;
    SP_DEVINFO_DATA data = e->data;
    constexpr size_t kChars = kHardwareIdBufferBytes / sizeof(wchar_t);
    // One spare pair of terminators, so the list always ends inside the buffer.
    wchar_t buf[kChars + 2] = {};
    DWORD type = 0;
    // Only kHardwareIdBufferBytes are offered, so the two spare units stay zero.
    if (!SetupDiGetDeviceRegistryPropertyW(e->list, &data, SPDRP_HARDWAREID, &type,
                                           reinterpret_cast<BYTE*>(buf), kHardwareIdBufferBytes,
                                           nullptr)) {
      return false;
    }
    ids->clear();
    // A multi-string: each id ends with NUL and an empty id ends the list. For "A\0BC\0\0": at 0
    // gives "A", at 2 gives "BC", and at 5 the NUL ends the loop.
    for (size_t at = 0; at < kChars && buf[at] != L'\0';) {
      size_t n = 0;
      while (at + n < kChars && buf[at + n] != L'\0') ++n;
      ids->push_back(wide_to_utf8(std::wstring_view(buf + at, n)));
      at += n + 1;
    }
    return true;
  }

  bool problem(DevInst d, uint32_t* code) override {
    ULONG status = 0;
    ULONG number = 0;
    // Only the problem number is kept; the status flags are dropped.
    if (CM_Get_DevNode_Status(&status, &number, d, 0) != CR_SUCCESS) return false;
    *code = number;
    return true;
  }

 private:
  struct Entry {
    HDEVINFO list;
    SP_DEVINFO_DATA data;
  };

  const Entry* entry(DevInst d) const {
    const auto it = entries_.find(d);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Walks a fresh list by index until the walk fails and keeps it for property reads.
  bool take(HDEVINFO list, std::vector<DevInst>* out) {
    if (list == INVALID_HANDLE_VALUE) return false;
    // Kept before the walk, so an empty list is still closed by the destructor.
    lists_.push_back(list);
    // Cleared only on success; an invalid handle leaves `out` as it was.
    out->clear();
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInfo(list, i, &data)) break;
      out->push_back(data.DevInst);
      // A device found in two lists points to the later one; the earlier list stays open.
      entries_.insert_or_assign(data.DevInst, Entry{list, data});
    }
    return true;
  }

  std::vector<HDEVINFO> lists_;
  std::map<DevInst, Entry> entries_;
};

}  // namespace

std::unique_ptr<DeviceTree> open_device_tree(const MachinePaths& /*paths*/) {
  return std::make_unique<Win32DeviceTree>();
}

}  // namespace zarn::platform

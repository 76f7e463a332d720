#include "platform/regular_file.h"

#include <windows.h>

#include <cwctype>
#include <string_view>

#include "platform/win32/text_win32.h"

namespace zarn::platform {
namespace {

bool same_text(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

bool starts_with_text(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

// CON, NUL, COM7, LPT1, ... which Win32 turns into the device wherever they end a path, also
// with an extension, a colon or trailing blanks ("C:\fw\COM7.bin" is COM7).
bool dos_device_name(std::wstring_view component) {
  std::wstring_view base = component.substr(0, component.find_first_of(L".:"));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (const wchar_t* name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (same_text(base, name)) return true;
  }
  if (base.size() == 4 && (starts_with_text(base, L"COM") || starts_with_text(base, L"LPT"))) {
    const wchar_t d = base[3];
    // The digits 0-9 and the superscripts one, two and three.
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

// \\server\share\...: the "pipe" and "mailslot" shares of a machine are its pipes and
// mailslots, not files.
bool unc_names_a_device(std::wstring_view rest) {
  const size_t server_end = rest.find(L'\\');
  if (server_end == std::wstring_view::npos) return false;
  std::wstring_view share = rest.substr(server_end + 1);
  share = share.substr(0, share.find(L'\\'));
  return same_text(share, L"pipe") || same_text(share, L"mailslot");
}

bool drive_path(std::wstring_view s) {
  return s.size() >= 3 && std::iswalpha(s[0]) && s[1] == L':' && s[2] == L'\\';
}

// Whether the path leads somewhere other than a file system: the device namespace
// (\\.\COM7, \\.\pipe\x, \\?\GLOBALROOT\...), the object namespace (\??\...), a machine's
// pipes and mailslots (\\host\pipe\x), or a DOS device name. Only the text is looked at:
// asking the system about such a path (even for its attributes) already opens it, which
// connects to a pipe or raises a serial port's modem lines. \\?\ and \\.\ forms that name a
// drive or a share are files.
bool path_names_a_device(const std::wstring& path) {
  std::wstring p = path;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  std::wstring_view rest(p);
  const bool nt_prefix = rest.substr(0, 4) == L"\\??\\";
  const bool device_prefix = rest.size() >= 4 && rest[0] == L'\\' && rest[1] == L'\\' &&
                             (rest[2] == L'.' || rest[2] == L'?') && rest[3] == L'\\';
  if (nt_prefix || device_prefix) {
    rest.remove_prefix(4);
    if (starts_with_text(rest, L"UNC\\")) {
      if (unc_names_a_device(rest.substr(4))) return true;
    } else if (!drive_path(rest)) {
      return true;
    }
  } else if (rest.size() >= 2 && rest[0] == L'\\' && rest[1] == L'\\') {
    if (unc_names_a_device(rest.substr(2))) return true;
  }
  const size_t cut = rest.rfind(L'\\');
  std::wstring_view last = cut == std::wstring_view::npos ? rest : rest.substr(cut + 1);
  if (cut == std::wstring_view::npos && last.size() >= 2 && last[1] == L':') {
    last.remove_prefix(2);  // "C:NUL", relative to a drive
  }
  return dos_device_name(last);
}

}  // namespace

RegularFileResult read_regular_file(const std::string& path, uint64_t max_bytes) {
  RegularFileResult res;
  const std::wstring wide = utf8_to_wide(path);
  if (path.find('\0') != std::string::npos) return res;
  if (path_names_a_device(wide)) {
    res.status = RegularFileStatus::kNotRegular;
    return res;
  }
  // A folder cannot be opened as a file anyway; say what it is instead of "cannot open".
  // For a symbolic link these are the link's own attributes; the handle is checked below.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    res.error = GetLastError();
    return res;
  }
  if ((attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    res.status = RegularFileStatus::kNotRegular;
    return res;
  }
  // Identification only, should the path still lead to a pipe: its server cannot act as us.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    res.error = GetLastError();
    return res;
  }
  LARGE_INTEGER size{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // What the path led to after all (a link to a device, pipe or folder).
    res.status = RegularFileStatus::kNotRegular;
  } else if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
    res.error = GetLastError();
    res.status = RegularFileStatus::kReadFailed;
  } else if (static_cast<uint64_t>(size.QuadPart) > max_bytes) {
    res.size = static_cast<uint64_t>(size.QuadPart);
    res.status = RegularFileStatus::kTooLarge;
  } else {
    res.size = static_cast<uint64_t>(size.QuadPart);
    res.bytes.resize(static_cast<size_t>(res.size));
    size_t got = 0;
    while (got < res.bytes.size()) {
      const size_t left = res.bytes.size() - got;
      const DWORD ask = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
      DWORD n = 0;
      if (!ReadFile(h, res.bytes.data() + got, ask, &n, nullptr)) {
        res.error = GetLastError();
        break;
      }
      if (n == 0) break;
      got += n;
    }
    if (got == res.bytes.size()) {
      res.status = RegularFileStatus::kOk;
    } else {
      res.bytes.clear();
      res.status = RegularFileStatus::kReadFailed;
    }
  }
  CloseHandle(h);
  return res;
}

}  // namespace zarn::platform

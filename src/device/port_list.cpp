/*
 * Orders port names for display and renders them as a JSON fragment. port_name_less compares COM
 * names by their number, and other names either byte by byte or naturally. sort_port_names and
 * enum_serial_ports apply that comparison, picking the order by platform. port_list_body escapes
 * each name into the list.
 */
#include "device/port_list.h"

#include <algorithm>
#include <cstdlib>

#include "common/json.h"
#include "platform/ports.h"

namespace zarn {
namespace {

bool is_com(const std::string& s) { return s.size() >= 4 && s.compare(0, 3, "COM") == 0; }

// Leading decimal digits after "COM", as a wide-string to integer conversion reads them.
long com_number(const std::string& s) { return std::strtol(s.c_str() + 3, nullptr, 10); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int natural_compare(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Compare the runs as numbers without converting: skip leading zeros, then length.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // Once leading zeros are skipped, a longer digit run is the larger number; runs of equal
      // length fall to a byte compare of the digits. Example: ttyUSB2 against ttyUSB10 compares
      // run lengths 1 and 2, so ttyUSB2 sorts first. The runs "007" and "7" compare equal, and the
      // scan goes on past them.
      if (ie - is != je - js) return (ie - is) < (je - js) ? -1 : 1;
      const int c = a.compare(is, ie - is, b, js, je - js);
      if (c != 0) return c;
      i = ie;
      j = je;
      continue;
    }
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // Equal up to the end of the shorter name: the longer name sorts after.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool port_name_less(const std::string& a, const std::string& b, bool natural) {
  if (is_com(a) && is_com(b)) {
    const long na = com_number(a), nb = com_number(b);
    // In plain order a COM name is decided by its number alone, so neither of COM1 and COM01 is
    // less than the other. COM3 sorts before COM10 in both modes.
    if (na != nb || !natural) return na < nb;
    // Equal numbers (COM1, COM01): plain order keeps the result stable on Linux.
  }
  if (natural) return natural_compare(a, b) < 0;
  return a < b;  // byte order; a prefix sorts first
}

void sort_port_names(std::vector<std::string>* names, bool natural) {
  std::sort(names->begin(), names->end(), [natural](const std::string& a, const std::string& b) {
    return port_name_less(a, b, natural);
  });
}

std::vector<std::string> enum_serial_ports(const platform::MachinePaths& paths) {
  std::vector<std::string> names = platform::list_serial_ports(paths);
#ifdef _WIN32
  sort_port_names(&names, false);
#else
  sort_port_names(&names, true);
#endif
  return names;
}

std::string port_list_body(const std::vector<std::string>& names) {
  std::string body = "\"ports\":[";
  char esc[512];
  // Names are comma-separated with no trailing comma; an empty list gives "ports":[].
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) body += ',';
    body += '"';
    json_escape(esc, sizeof esc, names[i]);
    body += esc;
    body += '"';
  }
  body += ']';
  return body;
}

}  // namespace zarn

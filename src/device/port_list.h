#pragma once
// The port list as the user sees it: ordered for the tray menu and the UI.
#include <string>
#include <vector>

#include "platform/machine_paths.h"

namespace zarn {

// COM names (both at least 4 characters, starting with "COM") by their number; other names
// byte by byte, or, with `natural`, with digit runs compared as numbers (ttyUSB2 before
// ttyUSB10). Windows uses the plain order, Linux the natural one.
bool port_name_less(const std::string& a, const std::string& b, bool natural);
void sort_port_names(std::vector<std::string>* names, bool natural);

// The platform's ports in display order.
std::vector<std::string> enum_serial_ports(const platform::MachinePaths& paths);

// "ports":["COM3","COM9"] (names escaped), for ports_list and ports_changed.
std::string port_list_body(const std::vector<std::string>& names);

}  // namespace zarn

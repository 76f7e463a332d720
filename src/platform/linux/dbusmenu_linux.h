#pragma once
// The tray menu as the tree a dbusmenu host reads: every entry gets a stable id (a command
// item's id is its command id; the others are numbered from 1 in order), and the texts
// become labels (an underscore is a mnemonic marker there, so a literal one is doubled).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace zarn::platform {

struct DbusMenuNode {
  int32_t id = 0;        // 0 is the root
  unsigned command = 0;  // what a click runs; 0 for none
  bool separator = false;
  bool submenu = false;  // root included
  std::string label;
  bool enabled = true;
  bool checked = false;  // shown as a check mark ("toggle-type" checkmark, state 1)
  std::vector<DbusMenuNode> children;
};

DbusMenuNode dbusmenu_tree(const std::vector<MenuItem>& items);
// The node with `id` in the tree, or nullptr.
const DbusMenuNode* dbusmenu_find(const DbusMenuNode& root, int32_t id);
std::string dbusmenu_label(const std::string& text);
// The tooltip as Windows shows it: at most 127 UTF-16 units, cut at a character boundary.
std::string sni_tooltip_text(const std::string& utf8);

}  // namespace zarn::platform

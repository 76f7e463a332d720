/*
 * Turns the desktop's MenuItem list into the DbusMenuNode tree a dbusmenu host reads, and maps an
 * id from the host back to its node and command. dbusmenu_tree numbers entries depth-first through
 * one counter shared by every level, so ids stay unique only while command ids stay above that
 * counter's range. Labels double each underscore, and tooltips are cut to the Windows length.
 */
#include "platform/linux/dbusmenu_linux.h"

#include "common/utf8.h"

namespace zarn::platform {
namespace {

// Ids below the first command id (2001) are free for entries that run nothing.
void add_children(const std::vector<MenuItem>& items, DbusMenuNode& parent, int32_t& next_id) {
  for (const MenuItem& item : items) {
    DbusMenuNode node;
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        node.id = next_id++;
        node.separator = true;
        break;
      case MenuItem::Kind::kSubmenu:
        node.id = next_id++;
        node.submenu = true;
        node.label = dbusmenu_label(item.text);
        node.enabled = !item.greyed;
        // Recursion shares next_id, so children are numbered right after their submenu:
        // [separator, submenu{separator}] gives ids 1, 2 and 3.
        add_children(item.items, node, next_id);
        break;
      case MenuItem::Kind::kCommand:
        // A greyed command runs nothing: its command becomes 0 and it takes a counter id like a
        // separator, so a click on it maps to no command.
        node.command = item.greyed ? 0 : item.id;
        node.id = node.command != 0 ? static_cast<int32_t>(node.command) : next_id++;
        node.label = dbusmenu_label(item.text);
        node.enabled = !item.greyed;
        node.checked = item.checked;
        break;
    }
    parent.children.push_back(std::move(node));
  }
}

}  // namespace

DbusMenuNode dbusmenu_tree(const std::vector<MenuItem>& items) {
  DbusMenuNode root;
  root.submenu = true;
  // The root keeps id 0 and counting starts at 1, so no entry can take the root's id.
  int32_t next_id = 1;
  add_children(items, root, next_id);
  return root;
}

const DbusMenuNode* dbusmenu_find(const DbusMenuNode& root, int32_t id) {
  // Depth-first search with the root included; the first match wins.
  if (root.id == id) return &root;
  for (const DbusMenuNode& child : root.children) {
    if (const DbusMenuNode* found = dbusmenu_find(child, id)) return found;
  }
  return nullptr;
}

// For example, "a_b" becomes "a__b". All other bytes, UTF-8 sequences included, pass through
// unchanged.
std::string dbusmenu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::string sni_tooltip_text(const std::string& utf8) {
  return std::string(utf8_cut_utf16_units(utf8, 127));
}

}  // namespace zarn::platform

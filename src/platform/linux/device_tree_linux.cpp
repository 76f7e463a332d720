// The device tree from sysfs, presented with Windows-style instance IDs so that the two-MCU
// discovery is one piece of code on both platforms.
//
// What is read, under ROOT (the --sysfs-root, "/sys" by default):
//   ROOT/class/tty/NAME/device   symlink to the port's node: a USB interface dir (cdc_acm),
//                                or, for usb-serial drivers (ttyUSB), a port dir inside the
//                                interface dir. A COM port is every NAME whose node is one of
//                                these; its port name is NAME.
//   ROOT/bus/usb/devices/*       symlinks to every present USB device and interface dir.
//   USB device dir               idVendor, idProduct (4 hex digits), optional bcdDevice,
//                                serial, product, manufacturer, driver (symlink when bound).
//                                Its parent dir is its hub when that is a USB device dir too;
//                                otherwise it has no parent.
//   USB interface dir            bInterfaceNumber (2 hex digits), driver (symlink when bound),
//                                optional interface (text). Its parent dir is its USB device.
//
// Instance IDs:
//   device     USB\VID_vvvv&PID_pppp\SERIAL (serial present, not empty, no '&' or '\'),
//              else USB\VID_vvvv&PID_pppp\5&<hash>&0&<last digit of the dir name>
//   interface  USB\VID_vvvv&PID_pppp&MI_nn\6&<hash>&0&00nn
//   port dir   USBSERIAL\7&<hash>&0&<dir name>
// Hardware IDs: USB\VID_vvvv&PID_pppp&REV_rrrr (with bcdDevice) and USB\VID_vvvv&PID_pppp,
// with &MI_nn appended for an interface. Problem: 28 when no driver is bound, else 0.
#include "platform/device_tree.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "platform/linux/sysfs_linux.h"

namespace zarn::platform {
namespace {

constexpr uint32_t kProblemNoDriver = 28;  // CM_PROB_FAILED_INSTALL

using sysfs::base_name;
using sysfs::exists;
using sysfs::is_usb_device_dir;
using sysfs::is_usb_interface_dir;
using sysfs::parent_dir;
using sysfs::read_attr;
using sysfs::read_hex16;
using sysfs::real_path;

// Entry names of a directory, sorted so the tree's order does not depend on readdir.
bool list_dir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names->emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

// FNV-1a: a stable stand-in for the generated part of Windows instance IDs.
uint32_t name_hash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Upper-case hex with a fixed number of digits.
std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

std::string vid_pid(unsigned vid, unsigned pid) {
  return "USB\\VID_" + hex(vid, 4) + "&PID_" + hex(pid, 4);
}

enum class NodeKind { kDevice, kInterface, kPortDir };

struct Node {
  NodeKind kind = NodeKind::kDevice;
  std::string path;
  std::optional<DevInst> parent;
  std::string id;
  std::vector<std::string> hardware_ids;
  uint32_t problem = 0;
  std::optional<std::string> friendly;
  std::optional<std::string> description;
  std::optional<std::string> port_name;
};

class LinuxDeviceTree final : public DeviceTree {
 public:
  explicit LinuxDeviceTree(const std::string& root) {
    std::vector<std::string> entries;
    if (list_dir(root + "/bus/usb/devices", &entries)) {
      have_all_ = true;
      for (const std::string& e : entries) {
        const std::optional<std::string> p = real_path(root + "/bus/usb/devices/" + e);
        if (!p) continue;
        if (const std::optional<DevInst> d = usb_node(*p)) add_unique(&all_, *d);
      }
    }
    entries.clear();
    if (list_dir(root + "/class/tty", &entries)) {
      have_ports_ = true;
      for (const std::string& name : entries) add_port(root, name);
    }
  }

  bool com_port_devices(std::vector<DevInst>* out) override {
    if (!have_ports_) return false;
    *out = ports_;
    return true;
  }
  bool all_devices(std::vector<DevInst>* out) override {
    if (!have_all_) return false;
    *out = all_;
    return true;
  }
  bool device_id(DevInst d, std::string* id) override {
    const Node* n = node(d);
    if (n == nullptr) return false;
    *id = n->id;
    return true;
  }
  bool parent(DevInst d, DevInst* out) override {
    const Node* n = node(d);
    if (n == nullptr || !n->parent) return false;
    *out = *n->parent;
    return true;
  }
  bool port_name(DevInst d, std::string* name) override {
    const Node* n = node(d);
    if (n == nullptr || !n->port_name) return false;
    *name = *n->port_name;
    return true;
  }
  bool text(DevInst d, DeviceText which, std::string* utf8) override {
    const Node* n = node(d);
    if (n == nullptr) return false;
    const std::optional<std::string>& t =
        which == DeviceText::kFriendlyName ? n->friendly : n->description;
    if (!t) return false;
    *utf8 = *t;
    return true;
  }
  bool hardware_ids(DevInst d, std::vector<std::string>* ids) override {
    const Node* n = node(d);
    if (n == nullptr || n->hardware_ids.empty()) return false;
    *ids = n->hardware_ids;
    return true;
  }
  bool problem(DevInst d, uint32_t* code) override {
    const Node* n = node(d);
    if (n == nullptr) return false;
    *code = n->problem;
    return true;
  }

 private:
  // Instances are numbered from 1 so that 0 never names one.
  const Node* node(DevInst d) const {
    return d >= 1 && d <= nodes_.size() ? &nodes_[d - 1] : nullptr;
  }
  Node& at(DevInst d) { return nodes_[d - 1]; }

  static void add_unique(std::vector<DevInst>* v, DevInst d) {
    if (std::find(v->begin(), v->end(), d) == v->end()) v->push_back(d);
  }

  DevInst add(Node n) {
    nodes_.push_back(std::move(n));
    const DevInst d = static_cast<DevInst>(nodes_.size());
    by_path_[nodes_.back().path] = d;
    return d;
  }

  // The node of a USB device or interface dir, made on first sight with its parents.
  std::optional<DevInst> usb_node(const std::string& path) {
    if (const auto it = by_path_.find(path); it != by_path_.end()) return it->second;
    if (is_usb_device_dir(path)) return device_node(path);
    if (is_usb_interface_dir(path)) return interface_node(path);
    return std::nullopt;
  }

  DevInst device_node(const std::string& path) {
    const unsigned vid = read_hex16(path, "idVendor").value_or(0);
    const unsigned pid = read_hex16(path, "idProduct").value_or(0);
    const std::optional<unsigned> rev = read_hex16(path, "bcdDevice");
    Node n;
    n.kind = NodeKind::kDevice;
    n.path = path;
    const std::string base = base_name(path);
    const std::optional<std::string> serial = read_attr(path, "serial");
    if (serial && !serial->empty() && serial->find_first_of("&\\") == std::string::npos) {
      n.id = vid_pid(vid, pid) + "\\" + *serial;
    } else {
      const auto digit = std::find_if(base.rbegin(), base.rend(),
                                      [](char c) { return c >= '0' && c <= '9'; });
      n.id = vid_pid(vid, pid) + "\\5&" + hex(name_hash(base), 8) + "&0&" +
             (digit == base.rend() ? '0' : *digit);
    }
    if (rev) n.hardware_ids.push_back(vid_pid(vid, pid) + "&REV_" + hex(*rev, 4));
    n.hardware_ids.push_back(vid_pid(vid, pid));
    n.problem = exists(path + "/driver") ? 0 : kProblemNoDriver;
    n.description = read_attr(path, "product");
    const std::string up = parent_dir(path);
    std::optional<DevInst> hub;
    if (is_usb_device_dir(up)) hub = usb_node(up);
    const DevInst d = add(std::move(n));
    at(d).parent = hub;
    return d;
  }

  DevInst interface_node(const std::string& path) {
    const DevInst dev = *usb_node(parent_dir(path));
    const std::string dev_path = at(dev).path;
    const unsigned vid = read_hex16(dev_path, "idVendor").value_or(0);
    const unsigned pid = read_hex16(dev_path, "idProduct").value_or(0);
    const std::optional<unsigned> rev = read_hex16(dev_path, "bcdDevice");
    const unsigned mi = read_hex16(path, "bInterfaceNumber").value_or(0);
    Node n;
    n.kind = NodeKind::kInterface;
    n.path = path;
    n.parent = dev;
    const std::string mi_hex = hex(mi, 2);
    n.id = vid_pid(vid, pid) + "&MI_" + mi_hex + "\\6&" + hex(name_hash(base_name(path)), 8) +
           "&0&00" + mi_hex;
    if (rev) n.hardware_ids.push_back(vid_pid(vid, pid) + "&REV_" + hex(*rev, 4) + "&MI_" + mi_hex);
    n.hardware_ids.push_back(vid_pid(vid, pid) + "&MI_" + mi_hex);
    n.problem = exists(path + "/driver") ? 0 : kProblemNoDriver;
    n.description = read_attr(path, "interface");
    if (!n.description) n.description = at(dev).description;
    return add(std::move(n));
  }

  void add_port(const std::string& root, const std::string& name) {
    const std::optional<sysfs::UsbPortNode> target = sysfs::usb_port_node(root, name);
    if (!target) return;
    const std::optional<DevInst> d =
        target->port_dir ? port_dir_node(target->node) : usb_node(target->node);
    if (!d) return;
    Node& n = at(*d);
    if (n.port_name) return;  // one port per node; a second tty on it is not a COM port
    n.port_name = name;
    // The USB device above the port names it, as Windows does with "(COMn)".
    DevInst dev = *n.parent;
    if (n.kind == NodeKind::kPortDir) dev = *at(dev).parent;
    const std::optional<std::string>& product = at(dev).description;
    n.friendly = (product ? *product : std::string("USB Serial Device")) + " (" + name + ")";
    add_unique(&ports_, *d);
  }

  DevInst port_dir_node(const std::string& path) {
    if (const auto it = by_path_.find(path); it != by_path_.end()) return it->second;
    const DevInst iface = *usb_node(parent_dir(path));
    Node n;
    n.kind = NodeKind::kPortDir;
    n.path = path;
    n.parent = iface;
    const std::string base = base_name(path);
    n.id = "USBSERIAL\\7&" + hex(name_hash(base), 8) + "&0&" + base;
    n.description = at(iface).description;
    return add(std::move(n));
  }

  std::vector<Node> nodes_;
  std::map<std::string, DevInst> by_path_;
  std::vector<DevInst> all_;
  std::vector<DevInst> ports_;
  bool have_all_ = false;
  bool have_ports_ = false;
};

}  // namespace

std::unique_ptr<DeviceTree> open_device_tree(const MachinePaths& paths) {
  return std::make_unique<LinuxDeviceTree>(paths.sysfs_root);
}

}  // namespace zarn::platform

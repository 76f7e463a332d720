// The Linux desktop shell over sd-bus, without a toolkit: the bus descriptor is one more
// source of the main loop, so every handler below runs on the main thread, between posted
// work and timers, and needs no lock.
#include "platform/linux/sni_desktop_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "platform/linux/dbusmenu_linux.h"
#include "platform/linux/main_loop_linux.h"
#include "platform/linux/syscall_linux.h"

// Passed to posix_spawnp, so the viewer starts with the driver's own environment, including the
// display variables that desktop_session_env checks.
extern char** environ;

namespace zarn::platform {
namespace {

// Object paths and interfaces of the two exported objects; the item's Menu property points hosts
// at kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The watcher uses the same string as its bus name and its interface; the match rule in start()
// filters NameOwnerChanged on it.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Sent as the notification's application name and as the item's Title property.
constexpr const char* kProgramTitle = "ZARN 8K Driver";
// The main loop's timer ids 1001 and 1002 belong to the main window.
constexpr unsigned kReapTimer = 2101;
// A one-shot timer per retry; setting it again replaces the pending retry rather than adding a
// second one.
constexpr unsigned kRegisterTimer = 2102;
// Counts calls, not retries: register_with_watcher runs with 10, 9, … 1 attempts left, so at most
// 10 calls, 300 ms apart.
constexpr int kRegisterAttempts = 10;
constexpr uint32_t kRegisterRetryMs = 300;

// ---- the icon: the Windows icon's blue rounded square with a white "Z" --------------------

bool in_rounded_square(double x, double y, double lo, double hi, double r) {
  // The point is clamped into the inner square inset by r; inside that square the distance is 0.
  // Example with lo 0, hi 1, r 0.2: the corner (0,0) clamps to (0.2,0.2), distance squared 0.08 >
  // 0.04, so it is outside.
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::min(std::max(x, lo + r), hi - r);
  const double cy = std::min(std::max(y, lo + r), hi - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool in_z(double x, double y) {
  // Unit coordinates: bars 0.17 thick, the top bar covering y 0.2 to 0.37 and the bottom bar y
  // 0.63 to 0.8.
  const double x0 = 0.22, y0 = 0.2, x1 = 0.78, y1 = 0.8, t = 0.17;
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  if (y <= y0 + t || y >= y1 - t) return true;
  // The diagonal: from the top bar's right end to the bottom bar's left end.
  const double pts[4][2] = {{x1 - t * 1.25, y0 + t}, {x1, y0 + t}, {x0 + t * 1.25, y1 - t}, {x0, y1 - t}};
  bool inside = false;
  // Even-odd ray test: each polygon edge that a horizontal ray to the right of (x,y) crosses flips
  // inside.
  for (int i = 0, j = 3; i < 4; j = i++) {
    const double xi = pts[i][0], yi = pts[i][1], xj = pts[j][0], yj = pts[j][1];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// ARGB32 in network byte order, rows top first, as IconPixmap carries it. The tray sizes
// are those where the Windows icon shows the "Z" alone.
std::vector<uint8_t> render_icon(int size) {
  // Blue gradient from top to bottom, interpolated by y; edge is the darker rim colour.
  const double top[3] = {0x3A, 0x86, 0xFF}, bottom[3] = {0x10, 0x4C, 0xD6};
  const double edge[3] = {0x0B, 0x36, 0x9E};
  // One pixel at every tray size used here: 1/16 = 0.0625 down to 1/48 ≈ 0.021 all exceed 0.012.
  const double rim = std::max(1.0 / size, 0.012);
  // 8 × 8 samples per pixel; alpha is the share of samples inside the rounded square, e.g. 48 of
  // 64 gives lround(191.25) = 191.
  const int ss = 8;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double acc[3] = {0, 0, 0};
      int alpha = 0;
      for (int sy = 0; sy < ss; ++sy) {
        const double y = (py + (sy + 0.5) / ss) / size;
        for (int sx = 0; sx < ss; ++sx) {
          const double x = (px + (sx + 0.5) / ss) / size;
          // Samples outside the shape add neither alpha nor colour, so the colour below is the
          // mean of the covered samples only.
          if (!in_rounded_square(x, y, 0.0, 1.0, 0.2)) continue;
          ++alpha;
          for (int c = 0; c < 3; ++c) {
            double v = top[c] + (bottom[c] - top[c]) * y;
            // The white Z wins over the rim, and the rim band is what lies inside the outer
            // rounded square but outside the one inset by rim.
            if (in_z(x, y)) {
              v = 0xFF;
            } else if (!in_rounded_square(x, y, rim, 1.0 - rim, 0.2 - rim)) {
              v = edge[c];
            }
            acc[c] += v;
          }
        }
      }
      // Alpha first, then R, G, B, giving four bytes per pixel in the order the pixmap format
      // wants.
      out.push_back(static_cast<uint8_t>(std::lround(255.0 * alpha / (ss * ss))));
      // Fully uncovered pixels get colour 0 to avoid dividing by zero.
      for (double& a : acc) out.push_back(alpha ? static_cast<uint8_t>(std::lround(a / alpha)) : 0);
    }
  }
  return out;
}

// Both unset or empty means no graphical session: callers then skip the bus and the tray entirely.
bool desktop_session_env() {
  const char* display = ::getenv("DISPLAY");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

// Notify arguments in order: application name, replaces-id 0, icon name, summary, body, an empty
// actions array, a one-entry hints dictionary holding a byte, and the expiry.
int append_notify_args(sd_bus_message* m, const std::string& caption, const std::string& text,
                       bool error) {
  // Urgency: 2 critical for errors, 1 normal for warnings; the server's default timeout.
  return sd_bus_message_append(m, "susssasa{sv}i", kProgramTitle, 0u,
                               error ? "dialog-error" : "dialog-warning", caption.c_str(),
                               text.c_str(), 0, 1, "urgency", "y",
                               static_cast<uint8_t>(error ? 2 : 1), static_cast<int32_t>(-1));
}

class SniDesktop final : public Desktop {
 public:
  // Icons are drawn once here and handed out on every IconPixmap read; the layout starts as the
  // tree of an empty menu.
  SniDesktop(FdMainLoop& loop, sd_bus* bus) : loop_(loop), bus_(bus) {
    for (int size : {16, 22, 24, 32, 48}) icons_.emplace_back(size, render_icon(size));
    layout_ = dbusmenu_tree({});
  }

  ~SniDesktop() override {
    // The source and both timers call back into this object, so they go first; unref of each
    // notification slot drops its pending reply callback before the Note it points to is freed.
    loop_.remove_source(source_);
    loop_.kill_timer(kReapTimer);
    loop_.kill_timer(kRegisterTimer);
    unexport();
    for (auto& note : notes_) sd_bus_slot_unref(note->slot);
    notes_.clear();
    sd_bus_slot_unref(watcher_match_);
    sd_bus_slot_unref(register_call_);
    // Flushes what is still queued (such as the name release from unexport) before the connection
    // closes.
    sd_bus_flush_close_unref(bus_);
  }

  // Exports the two objects and takes the item's bus name; false when the bus refuses.
  bool start() {
    // Added before the exports so that, on a false return, the destructor has a source to remove
    // and the bus is still closed there.
    source_ = loop_.add_source(PollSource{
        [this](int* fd, short* events, uint64_t* deadline_ms) { prepare(fd, events, deadline_ms); },
        [this] { process(); }});
    if (sd_bus_add_object_vtable(bus_, &item_slot_, kItemPath, kItemInterface, kItemVtable, this) < 0 ||
        sd_bus_add_object_vtable(bus_, &menu_slot_, kMenuPath, kMenuInterface, kMenuVtable, this) < 0) {
      // create_sni_desktop drops the object on false, which closes the bus.
      return false;
    }
    // A tray host (re)started after us: register again, as Windows adds the icon back.
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',") +
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                             kWatcherName + "'";
    // arg0 limits the match to ownership changes of the watcher's name.
    sd_bus_add_match(bus_, &watcher_match_, rule.c_str(), &SniDesktop::on_watcher_owner, this);
    return true;
  }

  void set_handlers(DesktopHandlers handlers) override { handlers_ = std::move(handlers); }

  bool tray_add(const std::string& tooltip) override {
    // Kept even when the item cannot be shown, so a later ToolTip read has it.
    tooltip_ = sni_tooltip_text(tooltip);
    // Null when start() failed to export the item object.
    if (!item_slot_) return false;
    if (!shown_) {
      // Flags 0: no queueing and no replacing, so the request fails if another connection holds
      // the name; shown_ keeps it from being requested twice.
      if (sd_bus_request_name(bus_, sni_bus_name().c_str(), 0) < 0) return false;
      shown_ = true;
    }
    // Asks the owner for the current menu before the host can first read it, then announces the
    // item.
    refresh_menu();
    register_with_watcher();
    return true;
  }

  void tray_set_tooltip(const std::string& tooltip) override {
    // The bus belongs to the main thread.
    loop_.post([this, tip = sni_tooltip_text(tooltip)] {
      if (!shown_) return;
      if (tip != tooltip_) {
        tooltip_ = tip;
        // Only a real change is signalled; hosts then read the ToolTip property again.
        sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
      }
      // The tooltip follows every change of the state the menu shows.
      refresh_menu();
    });
  }

  void tray_remove() override {
    if (!shown_) return;
    // Cleared first, so the pending tooltip posts and watcher callbacks stop acting on the item.
    shown_ = false;
    // Hosts drop an item whose name goes away.
    sd_bus_release_name(bus_, sni_bus_name().c_str());
    // Pushes the release out now rather than at the next loop round.
    sd_bus_flush(bus_);
  }

  // The host draws the menu: this publishes it, and hosts that hold it open update it.
  void show_menu(const std::vector<MenuItem>& items) override {
    // Comparing whole trees keeps the revision unchanged when the menu has not changed, so
    // about_to_show can report whether anything moved.
    DbusMenuNode tree = dbusmenu_tree(items);
    if (same(tree, layout_)) return;
    layout_ = std::move(tree);
    // Bumped even while hidden, so a later GetLayout returns the newest revision.
    ++revision_;
    if (shown_) {
      // Parent 0: the whole tree from the root is to be fetched again.
      sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
    }
  }

  void message_box(const std::string& text, const std::string& caption, BoxIcon icon) override {
    // The Note is the async call's userdata, so it lives in notes_ until on_notified removes it;
    // the list of unique_ptr keeps its address fixed.
    auto note = std::make_unique<Note>();
    note->self = this;
    note->line = caption + ": " + text;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
    if (r >= 0) r = append_notify_args(call, caption, text, icon == BoxIcon::kError);
    // Timeout 0 uses sd-bus's default method call timeout.
    if (r >= 0) r = sd_bus_call_async(bus_, &note->slot, call, &SniDesktop::on_notified, note.get(), 0);
    sd_bus_message_unref(call);
    // Building or sending failed: the text goes to stderr at once and no Note is kept.
    if (r < 0) {
      detail::write_stderr_line(note->line);
      return;
    }
    notes_.push_back(std::move(note));
  }

  // No toolkit, so no window of our own: the item opens the log file in the desktop's
  // viewer, and no window is reported as shown.
  bool debug_window_show() override {
    if (!log_file_.empty()) open_in_viewer(log_file_);
    // Never reports a window as shown, whether or not a viewer was started.
    return false;
  }
  void debug_window_hide() override {}
  void post_debug_line(std::string) override {}
  void debug_window_destroy() override {}
  void set_log_file(const std::string& path) override { log_file_ = path; }

 private:
  struct Note {
    // Lets the static reply callback reach the desktop that owns the Note.
    SniDesktop* self = nullptr;
    std::string line;  // what stderr gets when no notification service answers
    sd_bus_slot* slot = nullptr;
  };

  static bool same(const DbusMenuNode& a, const DbusMenuNode& b) {
    // Every field the dbusmenu replies carry is compared, then the children in order, recursively.
    if (a.id != b.id || a.command != b.command || a.separator != b.separator ||
        a.submenu != b.submenu || a.label != b.label || a.enabled != b.enabled ||
        a.checked != b.checked || a.children.size() != b.children.size()) {
      return false;
    }
    for (size_t i = 0; i < a.children.size(); ++i) {
      if (!same(a.children[i], b.children[i])) return false;
    }
    return true;
  }

  void refresh_menu() {
    // The owner is expected to answer with show_menu; with no handler nothing changes.
    if (handlers_.tray_menu) handlers_.tray_menu();
  }

  void unexport() {
    // Releases the bus name first, then drops both exports; sd_bus_slot_unref returns null, which
    // clears the fields.
    tray_remove();
    item_slot_ = sd_bus_slot_unref(item_slot_);
    menu_slot_ = sd_bus_slot_unref(menu_slot_);
  }

  void prepare(int* fd, short* events, uint64_t* deadline_ms) {
    // A bus that went away (its daemon ended) is not polled again: the driver goes on
    // without a tray, and boxes fall back to stderr.
    if (sd_bus_is_open(bus_) <= 0) {
      *fd = -1;
      return;
    }
    *fd = sd_bus_get_fd(bus_);
    const int e = sd_bus_get_events(bus_);
    *events = static_cast<short>(e < 0 ? 0 : e);
    uint64_t usec = UINT64_MAX;
    // sd-bus gives an absolute time in microseconds, or UINT64_MAX for none, in which case the
    // deadline is left as the loop set it.
    if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) *deadline_ms = usec / 1000;
    // Messages already read (during a call made from a handler) wait in sd-bus's queue.
    if (pending_) *deadline_ms = 0;
  }

  void process() {
    // Starts true so the first round calls process() without waiting on the descriptor.
    pending_ = false;
    // At most 64 messages per round, so a busy bus cannot hold off posted work and timers; each
    // sd_bus_process call handles one message and returns 0 once idle.
    for (int i = 0; i < 64; ++i) {
      if (sd_bus_process(bus_, nullptr) <= 0) return;
    }
    pending_ = true;  // more to do: the next round goes on without waiting
  }

  void register_with_watcher(int attempts_left = kRegisterAttempts) {
    // Dropping the previous call's slot cancels its reply callback, so only the newest call drives
    // retries.
    register_call_ = sd_bus_slot_unref(register_call_);
    register_attempts_left_ = attempts_left;
    // No watcher yet is no error: its arrival brings us back here.
    sd_bus_call_method_async(bus_, &register_call_, kWatcherName, kWatcherPath, kWatcherName,
                             "RegisterStatusNotifierItem", &SniDesktop::on_registered, this, "s",
                             sni_bus_name().c_str());
  }

  // A watcher may take its name before its object exists and refuse a call that comes in
  // between; it is asked again a little later.
  static int on_registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniDesktop*>(userdata);
    const sd_bus_error* error = sd_bus_message_get_error(m);
    // Stops on success, when the item is no longer shown, or after the last attempt.
    if (!error || !self->shown_ || self->register_attempts_left_ <= 1) return 0;
    // No watcher at all: no retry, since on_watcher_owner registers again when one takes the name.
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      return 0;
    }
    // Any other refusal: one fewer attempt, 300 ms later.
    const int left = self->register_attempts_left_ - 1;
    self->loop_.set_timer(kRegisterTimer, kRegisterRetryMs, false,
                          [self, left] { self->register_with_watcher(left); });
    return 0;
  }

  void open_in_viewer(const std::string& path) {
    // Collects viewers that already finished before adding another.
    reap();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The viewer's chatter stays off the driver's console.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The driver blocks SIGINT/SIGTERM for its signalfd and ignores SIGPIPE; the viewer
    // starts with the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // Empty mask and default actions undo what the driver set up, which the child would otherwise
    // inherit.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The path is an argument of its own: no shell sees it.
    std::string program = "xdg-open";
    // Never read as an option.
    std::string arg = path[0] == '/' ? path : "./" + path;
    // Example: a log path "-log.txt" reaches xdg-open as "./-log.txt".
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH for xdg-open; a failed spawn leaves no child and no timer.
    if (posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ) == 0) {
      children_.push_back(pid);
      // Repeats every second until reap() finds no children left.
      loop_.set_timer(kReapTimer, 1000, true, [this] { reap(); });
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  void reap() {
    for (auto it = children_.begin(); it != children_.end();) {
      int status = 0;
      // 0 means still running; a pid (exited) or -1 (no such child) both drop the entry.
      if (::waitpid(*it, &status, WNOHANG) != 0) {
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
    if (children_.empty()) loop_.kill_timer(kReapTimer);
  }

  // ---- org.kde.StatusNotifierItem ----------------------------------------------------------

  static int item_property(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // One getter serves every item property and picks the value by name; an unknown name returns
    // -EINVAL, which sd-bus turns into an error reply.
    auto* self = static_cast<SniDesktop*>(userdata);
    const std::string p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "Hardware");
    if (p == "Id") return sd_bus_message_append(reply, "s", "zarn8k-driver");
    if (p == "Title") return sd_bus_message_append(reply, "s", kProgramTitle);
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    // Empty names tell hosts to use IconPixmap instead.
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName" || p == "IconThemePath") {
      return sd_bus_message_append(reply, "s", "");
    }
    if (p == "IconPixmap") return self->append_pixmaps(reply);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    if (p == "ToolTip") {
      // ToolTip struct: icon name, icon pixmaps, title and description; tooltip_ is the title, the
      // rest empty.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
      if (r >= 0) r = sd_bus_message_append(reply, "ss", self->tooltip_.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return -EINVAL;
  }

  int append_pixmaps(sd_bus_message* reply) const {
    // Each chained call runs only while r is non-negative, so the first failure is the one
    // returned.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& [size, pixels] : icons_) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      // Width and height, then size × size × 4 bytes from render_icon.
      if (r >= 0) r = sd_bus_message_append(reply, "ii", size, size);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pixels.data(), pixels.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // Activate (left button), SecondaryActivate, Scroll and ContextMenu do nothing: as on
  // Windows, only the menu acts, and the host shows that one itself.
  static int item_ignore(sd_bus_message* m, void*, sd_bus_error*) {
    // Replies with no body so the caller gets an answer.
    return sd_bus_reply_method_return(m, "");
  }

  static int on_watcher_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniDesktop*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // An empty new owner means the watcher went away; only a new owner, while the item is shown,
    // triggers registering again.
    if (self->shown_ && new_owner && *new_owner) self->register_with_watcher();
    return 0;
  }

  static int on_notified(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Userdata is the Note, not the desktop; self comes from the Note.
    auto* note = static_cast<Note*>(userdata);
    SniDesktop* self = note->self;
    // No notification service: the text reaches the user where a headless driver puts it.
    if (sd_bus_message_is_method_error(m, nullptr)) detail::write_stderr_line(note->line);
    // The Note is found by address and erased, which frees it; its slot is dropped first.
    for (auto it = self->notes_.begin(); it != self->notes_.end(); ++it) {
      if (it->get() == note) {
        sd_bus_slot_unref(note->slot);
        self->notes_.erase(it);
        break;
      }
    }
    return 0;
  }

  // ---- com.canonical.dbusmenu --------------------------------------------------------------

  static bool wanted(const std::vector<std::string>& names, const char* name) {
    // An empty name list asks for every property.
    if (names.empty()) return true;
    for (const std::string& n : names) {
      if (n == name) return true;
    }
    return false;
  }

  static int append_properties(sd_bus_message* m, const DbusMenuNode& node,
                               const std::vector<std::string>& names) {
    // Only values that differ from the protocol's defaults are sent: enabled only when false, the
    // toggle only when checked, and no label for the root (id 0).
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    auto add_s = [&](const char* key, const char* value) {
      if (r >= 0 && wanted(names, key)) r = sd_bus_message_append(m, "{sv}", key, "s", value);
    };
    if (node.separator) {
      add_s("type", "separator");
    } else if (node.id != 0) {
      add_s("label", node.label.c_str());
      if (!node.enabled && r >= 0 && wanted(names, "enabled")) {
        r = sd_bus_message_append(m, "{sv}", "enabled", "b", 0);
      }
      if (node.checked) {
        add_s("toggle-type", "checkmark");
        if (r >= 0 && wanted(names, "toggle-state")) {
          r = sd_bus_message_append(m, "{sv}", "toggle-state", "i", 1);
        }
      }
    }
    if (node.submenu) add_s("children-display", "submenu");
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int append_node(sd_bus_message* m, const DbusMenuNode& node, int depth,
                         const std::vector<std::string>& names) {
    // Each node is (id, properties, children), with each child wrapped in a variant.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", node.id);
    if (r >= 0) r = append_properties(m, node, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Depth -1 sends every level, 0 no children, n that many levels: depth 1 appends the children
    // with depth 0, so their own child lists come out empty.
    if (depth != 0) {
      for (const DbusMenuNode& child : node.children) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_node(m, child, depth < 0 ? -1 : depth - 1, names);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    // Closes the children array and then the node struct.
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int read_names(sd_bus_message* m, std::vector<std::string>* names) {
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    const char* s = nullptr;
    while ((r = sd_bus_message_read(m, "s", &s)) > 0) names->push_back(s);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
  }

  // A reply is built and sent by hand when its body is more than one append call; a non-negative
  // result tells sd-bus the call has been answered.
  static int reply_with(sd_bus_message* call, const std::function<int(sd_bus_message*)>& fill) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = fill(reply);
    // A null bus sends on the bus the reply belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int menu_get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<SniDesktop*>(userdata);
    // parent is the id of the subtree wanted; 0 is the root.
    int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = read_names(m, &names);
    if (r < 0) return r;
    const DbusMenuNode* node = dbusmenu_find(self->layout_, parent);
    // The host's id is not in the current tree, for example one from a layout that has since
    // changed.
    if (!node) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    return reply_with(m, [&](sd_bus_message* reply) {
      // The revision comes first so the host can match the layout to LayoutUpdated signals.
      int rr = sd_bus_message_append(reply, "u", self->revision_);
      if (rr >= 0) rr = append_node(reply, *node, depth, names);
      return rr;
    });
  }

  static int menu_get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniDesktop*>(userdata);
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    int32_t id = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = read_names(m, &names);
    if (r < 0) return r;
    return reply_with(m, [&](sd_bus_message* reply) {
      int rr = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
      for (int32_t want : ids) {
        const DbusMenuNode* node = dbusmenu_find(self->layout_, want);
        // Nothing is appended for such an id, so the reply may hold fewer entries than were asked
        // for.
        if (!node) continue;  // unknown ids are left out
        if (rr >= 0) rr = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (rr >= 0) rr = sd_bus_message_append(reply, "i", node->id);
        if (rr >= 0) rr = append_properties(reply, *node, names);
        if (rr >= 0) rr = sd_bus_message_close_container(reply);
      }
      if (rr >= 0) rr = sd_bus_message_close_container(reply);
      return rr;
    });
  }

  static int menu_get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<SniDesktop*>(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const DbusMenuNode* node = dbusmenu_find(self->layout_, id);
    if (!node) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    // The values GetLayout gives.
    const std::string key = name;
    // Label follows the same rule as append_properties: never for separators or the root.
    if (key == "label" && !node->separator && node->id != 0) {
      return sd_bus_reply_method_return(m, "v", "s", node->label.c_str());
    }
    if (key == "type" && node->separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
    // Unlike GetLayout, enabled is answered whatever its value.
    if (key == "enabled") return sd_bus_reply_method_return(m, "v", "b", node->enabled ? 1 : 0);
    if (key == "toggle-type" && node->checked) return sd_bus_reply_method_return(m, "v", "s", "checkmark");
    if (key == "toggle-state" && node->checked) return sd_bus_reply_method_return(m, "v", "i", 1);
    if (key == "children-display" && node->submenu) {
      return sd_bus_reply_method_return(m, "v", "s", "submenu");
    }
    // A property GetLayout would not send for this item is an error here.
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no %s", id, name);
  }

  // A click on a command item runs its command after the reply has gone out.
  bool event(int32_t id, const char* event_id) {
    // True for any known id whatever the event, so only unknown ids are reported back as errors.
    const DbusMenuNode* node = dbusmenu_find(layout_, id);
    if (!node) return false;
    if (std::strcmp(event_id, "clicked") == 0 && node->command != 0 && node->enabled) {
      const unsigned command = node->command;
      // Posted: the command runs after this handler returns and its reply is sent.
      loop_.post([this, command] {
        if (handlers_.command) handlers_.command(command);
      });
    }
    return true;
  }

  static int menu_event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<SniDesktop*>(userdata);
    int32_t id = 0;
    const char* event_id = nullptr;
    uint32_t timestamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &event_id);
    // The event's data variant is skipped; only id and event name matter.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    if (r < 0) return r;
    // An unknown id is an error reply; a known item always gets an empty reply.
    if (!self->event(id, event_id)) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int menu_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniDesktop*>(userdata);
    std::vector<int32_t> errors;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Each struct is entered in turn; r of 0 from entering means the array has ended.
    while (r >= 0) {
      r = sd_bus_message_enter_container(m, 'r', "isvu");
      if (r <= 0) break;
      int32_t id = 0;
      const char* event_id = nullptr;
      uint32_t timestamp = 0;
      r = sd_bus_message_read(m, "is", &id, &event_id);
      if (r >= 0) r = sd_bus_message_skip(m, "v");
      if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      // Ids not in the tree go back in the error list; the others act as in Event.
      if (r >= 0 && !self->event(id, event_id)) errors.push_back(id);
    }
    // A malformed message fails the whole call; no reply body is sent.
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    return reply_with(m, [&](sd_bus_message* reply) {
      // The errors array is sent as raw int32 bytes, so its length is count × 4.
      return sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(int32_t));
    });
  }

  // The host is about to open a menu: the root's opening is the right click of Windows, so
  // the menu is built afresh from the current state.
  bool about_to_show(int32_t id) {
    // Only the root rebuilds; a submenu's state comes with the root's tree.
    if (id != 0) return false;
    const uint32_t before = revision_;
    refresh_menu();
    // revision_ moves only in show_menu, so true means the owner published a different tree and
    // the host should fetch it again.
    return revision_ != before;
  }

  static int menu_about_to_show(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniDesktop*>(userdata);
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", self->about_to_show(id) ? 1 : 0);
  }

  static int menu_about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SniDesktop*>(userdata);
    std::vector<int32_t> ids, updates, errors;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    int32_t id = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    // Unknown ids go to errors, known ids whose showing changed the tree to updates; other ids
    // appear in neither list.
    for (int32_t want : ids) {
      if (!dbusmenu_find(self->layout_, want)) {
        errors.push_back(want);
      } else if (self->about_to_show(want)) {
        updates.push_back(want);
      }
    }
    return reply_with(m, [&](sd_bus_message* reply) {
      int rr = sd_bus_message_append_array(reply, 'i', updates.data(), updates.size() * sizeof(int32_t));
      if (rr >= 0) rr = sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(int32_t));
      return rr;
    });
  }

  static int menu_property(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string p = property;
    // Protocol version 3 of the menu interface.
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    // 0 elements: an empty string array.
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    return -EINVAL;
  }

  // Tables of what each object offers on the bus, with the handlers above; defined after the
  // class.
  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  FdMainLoop& loop_;
  sd_bus* bus_;
  unsigned source_ = 0;
  bool pending_ = true;
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  sd_bus_slot* watcher_match_ = nullptr;
  sd_bus_slot* register_call_ = nullptr;
  int register_attempts_left_ = 0;
  DesktopHandlers handlers_;
  bool shown_ = false;
  std::string tooltip_;
  std::vector<std::pair<int, std::vector<uint8_t>>> icons_;
  DbusMenuNode layout_;
  uint32_t revision_ = 1;
  std::list<std::unique_ptr<Note>> notes_;
  std::string log_file_;
  std::vector<pid_t> children_;
};

const sd_bus_vtable SniDesktop::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_ignore, 0),
    SD_BUS_METHOD("Activate", "ii", "", item_ignore, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", item_ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable SniDesktop::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_get_group_properties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace

std::string sni_bus_name() {
  // The pid makes the name unique per process and stable across calls, so tray_remove releases the
  // same name tray_add requested.
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

std::unique_ptr<Desktop> create_sni_desktop(FdMainLoop& loop) {
  // No display variable: a headless run gets no desktop, not even a bus connection.
  if (!desktop_session_env()) return nullptr;
  sd_bus* bus = nullptr;
  // The per-user session bus, where tray hosts and notification services live.
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  auto desktop = std::make_unique<SniDesktop>(loop, bus);
  // On failure the unique_ptr destroys the desktop, and its destructor closes the bus.
  if (!desktop->start()) return nullptr;
  return desktop;
}

// A one-off, blocking notification with its own bus connection, independent of any SniDesktop,
// always with error urgency.
bool notify_once(const std::string& caption, const std::string& text) {
  if (!desktop_session_env()) return false;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  if (r >= 0) r = append_notify_args(call, caption, text, true);
  // Waits at most 1 000 000 µs, one second, for the reply; r stays negative on any error reply or
  // time-out.
  if (r >= 0) r = sd_bus_call(bus, call, 1000 * 1000, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  // True only when the service answered the call; the caller chooses any fallback.
  return r >= 0;
}

}  // namespace zarn::platform

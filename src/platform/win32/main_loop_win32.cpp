// The hidden main window (class Zarn8kDriverClass) and its message loop. The window is never
// shown; it exists for timers, posted work and, with it, an orderly end on WM_CLOSE.
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/main_loop.h"
#include "platform/win32/desktop_win32.h"

namespace zarn::platform {
namespace {

constexpr wchar_t kClassName[] = L"Zarn8kDriverClass";
constexpr wchar_t kWindowTitle[] = L"ZARN 8K Driver";
// Wakes the main thread to run posted work. WM_APP range: WM_USER+n belong to the shell.
constexpr UINT kMsgRunPosted = WM_APP + 1;
// Device-interface class of COM ports (GUID_DEVINTERFACE_COMPORT).
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// A console close gives us about 5 s before the system ends the process.
constexpr DWORD kConsoleCloseWaitMs = 4500;

// Console control: the handler runs on a thread the system creates, so it only posts
// WM_CLOSE to the current loop's window. For close/logoff/shutdown the process ends when the
// handler returns, so it waits (bounded) until that loop has been torn down.
std::mutex g_console_mu;
HWND g_console_hwnd = nullptr;  // guarded by g_console_mu
HANDLE loop_done_event() {
  // Process lifetime: the handler may still wait on it while a loop is destroyed.
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

BOOL WINAPI on_console_ctrl(DWORD type) {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lk(g_console_mu);
    hwnd = g_console_hwnd;
  }
  if (hwnd == nullptr || !PostMessageW(hwnd, WM_CLOSE, 0, 0)) return FALSE;  // default: exit
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(loop_done_event(), kConsoleCloseWaitMs);
  }
  return TRUE;
}

class Win32MainLoop final : public MainLoop {
 public:
  explicit Win32MainLoop(Event& shutdown) : shutdown_(shutdown) {}

  ~Win32MainLoop() override {
    HWND hwnd = hwnd_.load();
    if (hwnd != nullptr) {
      // run() never ended it: destroy without leaving a quit message on this thread's queue.
      destroying_ = true;
      DestroyWindow(hwnd);
    }
    drop_posted();
    {
      std::lock_guard<std::mutex> lk(g_console_mu);
      if (g_console_hwnd == hwnd_at_create_) g_console_hwnd = nullptr;
    }
    SetEvent(loop_done_event());
  }

  Win32MainLoop(const Win32MainLoop&) = delete;
  Win32MainLoop& operator=(const Win32MainLoop&) = delete;

  bool create() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32MainLoop::wnd_proc;
    wc.hInstance = inst;
    wc.hIcon = load_app_icon(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    wc.hIconSm = load_app_icon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kClassName;
    // A second loop in one process (tests) finds the class already there.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    HWND hwnd = CreateWindowExW(0, kClassName, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 400, 300, nullptr, nullptr, inst, this);
    if (hwnd == nullptr) return false;
    hwnd_.store(hwnd);
    hwnd_at_create_ = hwnd;
    {
      std::lock_guard<std::mutex> lk(g_console_mu);
      g_console_hwnd = hwnd;
    }
    ResetEvent(loop_done_event());
    static std::once_flag handler_once;  // one entry in the process's handler list
    std::call_once(handler_once, [] { SetConsoleCtrlHandler(&on_console_ctrl, TRUE); });
    return true;
  }

  void post(std::function<void()> work) override {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!closed_) {
        queue_.push_back(std::move(work));
        wake = !wake_pending_;
        wake_pending_ = true;
      }
    }
    // `work` is still ours when the loop has ended: it is destroyed here, outside the lock.
    if (!wake) return;
    // One wake message at a time keeps the thread's message queue from filling up.
    HWND hwnd = hwnd_.load();
    if (hwnd == nullptr || !PostMessageW(hwnd, kMsgRunPosted, 0, 0)) {
      std::lock_guard<std::mutex> lk(mu_);
      wake_pending_ = false;  // the next post tries again
    }
  }

  void set_timer(unsigned id, uint32_t ms, bool repeat, std::function<void()> fn) override {
    HWND hwnd = hwnd_.load();
    if (hwnd == nullptr) return;
    timers_[id] = Timer{std::make_shared<std::function<void()>>(std::move(fn)), repeat};
    if (!SetTimer(hwnd, id, ms, nullptr)) timers_.erase(id);
  }

  void kill_timer(unsigned id) override {
    HWND hwnd = hwnd_.load();
    if (hwnd != nullptr) KillTimer(hwnd, id);
    timers_.erase(id);
  }

  // The port directory is a Linux notion; here arrivals and removals of COM-port interfaces
  // reach the window as WM_DEVICECHANGE, and so does any change of the device tree
  // (DBT_DEVNODES_CHANGED).
  bool watch_ports(const std::string& /*port_dir*/, std::function<void()> on_change) override {
    HWND hwnd = hwnd_.load();
    if (hwnd == nullptr) return false;
    if (port_notify_ == nullptr) {
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = kComPortInterface;
      port_notify_ = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
      if (port_notify_ == nullptr) return false;
    }
    on_ports_ = std::move(on_change);
    return true;
  }

  int run() override {
    int code = 0;
    if (hwnd_.load() != nullptr) {
      MSG msg;
      for (;;) {
        const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        if (r == 0) {
          code = static_cast<int>(msg.wParam);
          break;
        }
        if (r == -1) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    // Also when the loop broke on an error: nobody may keep waiting on the event.
    shutdown_.set();
    drop_posted();
    return code;
  }

  void* native_window() const override { return hwnd_.load(); }

  void set_message_hook(MessageHook hook) override {
    hook_ = hook ? std::make_shared<MessageHook>(std::move(hook)) : nullptr;
  }

  void set_session_end(std::function<void()> fn) override { session_end_ = std::move(fn); }

  // Every top-level window gets WM_POWERBROADCAST on a machine that sleeps in S3 or
  // hibernates; with modern standby (S0 low-power idle) only the windows registered for
  // suspend and resume notices do. The registration is kept until the window goes.
  bool watch_power(std::function<void(PowerChange)> fn) override {
    HWND hwnd = hwnd_.load();
    if (hwnd == nullptr) return false;
    if (power_notify_ == nullptr) {
      power_notify_ = RegisterSuspendResumeNotification(hwnd, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    on_power_ = std::move(fn);
    return true;
  }

  void quit() override {
    // WM_CLOSE goes to DefWindowProc, which destroys the window on its own thread.
    HWND hwnd = hwnd_.load();
    if (hwnd != nullptr) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }

 private:
  struct Timer {
    std::shared_ptr<std::function<void()>> fn;
    bool repeat = false;
  };

  static LRESULT CALLBACK wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32MainLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (hook_ != nullptr) {
      // Our own reference: the hook may replace itself (or run a nested loop that does).
      const std::shared_ptr<MessageHook> hook = hook_;
      intptr_t result = 0;
      if ((*hook)(msg, wp, lp, &result)) return result;
    }
    switch (msg) {
      case kMsgRunPosted:
        run_posted();
        return 0;
      case WM_TIMER:
        on_timer(static_cast<unsigned>(wp));
        return 0;
      case WM_DEVICECHANGE:
        // DBT_DEVNODES_CHANGED too: some USB serial drivers never raise the COM-port
        // interface notices, and this one reaches every top-level window unasked. It also
        // comes for devices that are no ports; the port list is read after a quiet spell,
        // so a burst of them costs one read.
        if ((wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE ||
             wp == DBT_DEVNODES_CHANGED) &&
            on_ports_) {
          // Keep it alive should the callback replace the watch.
          const std::function<void()> fn = on_ports_;
          fn();
        }
        return TRUE;  // never veto a device change
      case WM_POWERBROADCAST:
        on_power_broadcast(wp);
        return TRUE;  // never veto (the query of old systems); TRUE for every event
      case WM_QUERYENDSESSION:
        return TRUE;  // never hold up a logoff or shutdown
      case WM_ENDSESSION:
        // FALSE: the end was cancelled and we keep running. TRUE: the process may be ended
        // any time after we return, so the orderly stop runs now, and the loop ends with it.
        if (wp != FALSE) end_session(hwnd);
        return 0;
      case WM_DESTROY:
        if (port_notify_ != nullptr) {
          UnregisterDeviceNotification(port_notify_);
          port_notify_ = nullptr;
        }
        on_ports_ = nullptr;
        if (power_notify_ != nullptr) {
          UnregisterSuspendResumeNotification(power_notify_);
          power_notify_ = nullptr;
        }
        on_power_ = nullptr;
        for (const auto& t : timers_) KillTimer(hwnd, t.first);
        timers_.clear();
        shutdown_.set();
        if (!destroying_) PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        hwnd_.store(nullptr);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        {
          std::lock_guard<std::mutex> lk(g_console_mu);
          if (g_console_hwnd == hwnd) g_console_hwnd = nullptr;
        }
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // One resume per wake: the system always sends PBT_APMRESUMEAUTOMATIC, and when a user
  // is at the machine PBT_APMRESUMESUSPEND after it (PBT_APMRESUMECRITICAL on systems that
  // skipped the suspend notice). Whichever comes first after a suspend is the resume.
  void on_power_broadcast(WPARAM event) {
    std::optional<PowerChange> change;
    if (event == PBT_APMSUSPEND) {
      resume_reported_ = false;
      change = PowerChange::kSuspend;
    } else if (event == PBT_APMRESUMEAUTOMATIC || event == PBT_APMRESUMESUSPEND ||
               event == PBT_APMRESUMECRITICAL) {
      if (!resume_reported_) change = PowerChange::kResume;
      resume_reported_ = true;
    }
    if (!change || !on_power_) return;
    // Keep it alive should the callback replace the watch.
    const std::function<void(PowerChange)> fn = on_power_;
    fn(*change);
  }

  void end_session(HWND hwnd) {
    std::function<void()> fn = std::move(session_end_);
    session_end_ = nullptr;
    if (fn) fn();
    // Here, not by a posted WM_CLOSE: nothing queued may run after the stop.
    DestroyWindow(hwnd);
  }

  void on_timer(unsigned id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;  // killed while its WM_TIMER was queued
    // The callback may set or kill timers, this one included: keep it alive on our own.
    std::shared_ptr<std::function<void()>> fn = it->second.fn;
    if (!it->second.repeat) {
      KillTimer(hwnd_.load(), id);
      timers_.erase(it);
    }
    if (fn && *fn) (*fn)();
  }

  void run_posted() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      batch.swap(queue_);
      wake_pending_ = false;
    }
    for (auto& work : batch) {
      if (work) work();
    }
  }

  // After the loop: work posted from now on is destroyed without running.
  void drop_posted() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      dropped.swap(queue_);
    }
  }

  Event& shutdown_;  // owned by the program; outlives the loop
  std::atomic<HWND> hwnd_{nullptr};
  HWND hwnd_at_create_ = nullptr;
  bool destroying_ = false;  // main thread

  std::mutex mu_;  // guards queue_, closed_, wake_pending_
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  bool wake_pending_ = false;

  std::map<unsigned, Timer> timers_;  // main thread only
  HDEVNOTIFY port_notify_ = nullptr;  // main thread only
  std::function<void()> on_ports_;    // main thread only
  std::shared_ptr<MessageHook> hook_;  // main thread only
  std::function<void()> session_end_;  // main thread only
  HPOWERNOTIFY power_notify_ = nullptr;  // main thread only
  std::function<void(PowerChange)> on_power_;  // main thread only
  // Main thread only. No resume is reported twice for one wake; a resume without a suspend
  // notice before it (the first one) still counts.
  bool resume_reported_ = false;
};

}  // namespace

std::unique_ptr<MainLoop> create_main_loop(Event& shutdown) {
  auto loop = std::make_unique<Win32MainLoop>(shutdown);
  if (!loop->create()) return nullptr;
  return loop;
}

}  // namespace zarn::platform

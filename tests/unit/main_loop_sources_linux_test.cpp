// Descriptor sources of the Linux main loop (the desktop's bus connection is one): dispatched
// when their descriptor is ready or their deadline has passed, never after removal.
#ifdef __linux__

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/linux/main_loop_linux.h"
#include "platform/main_loop.h"

namespace zarn::platform {
namespace {

class MainLoopSources : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    loop_ = create_main_loop(shutdown_);
    ASSERT_NE(loop_, nullptr);
    fd_loop_ = dynamic_cast<FdMainLoop*>(loop_.get());
    ASSERT_NE(fd_loop_, nullptr);
    // A source that is never dispatched fails its test instead of hanging it.
    loop_->set_timer(99, 10000, false, [this] { loop_->quit(); });
  }
  void TearDown() override {
    loop_.reset();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  Event shutdown_;
  sigset_t saved_mask_{};
  std::unique_ptr<MainLoop> loop_;
  FdMainLoop* fd_loop_ = nullptr;
};

TEST_F(MainLoopSources, ReadyDescriptorIsDispatchedOnTheLoopThread) {
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(efd, 0);
  const std::thread::id loop_thread = std::this_thread::get_id();
  int dispatched = 0;
  bool on_loop_thread = false;
  fd_loop_->add_source(PollSource{
      [efd](int* fd, short* events, uint64_t*) {
        *fd = efd;
        *events = POLLIN;
      },
      [&] {
        uint64_t v = 0;
        ASSERT_EQ(::read(efd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
        on_loop_thread = std::this_thread::get_id() == loop_thread;
        if (++dispatched == 2) loop_->quit();
      }});
  std::thread writer([efd] {
    const uint64_t one = 1;
    ASSERT_EQ(::write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  // The second readiness comes from the loop itself, after the first dispatch.
  loop_->set_timer(1, 20, false, [efd] {
    const uint64_t one = 1;
    ASSERT_EQ(::write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(loop_->run(), 0);
  writer.join();
  EXPECT_EQ(dispatched, 2);
  EXPECT_TRUE(on_loop_thread);
  ::close(efd);
}

TEST_F(MainLoopSources, PassedDeadlineDispatchesWithoutADescriptor) {
  int dispatched = 0;
  fd_loop_->add_source(PollSource{[](int* fd, short*, uint64_t* deadline) {
                                    *fd = -1;
                                    *deadline = 0;  // already passed
                                  },
                                  [&] {
                                    if (++dispatched == 3) loop_->quit();
                                  }});
  EXPECT_EQ(loop_->run(), 0);
  EXPECT_EQ(dispatched, 3);
}

TEST_F(MainLoopSources, RemovedSourceIsNeverDispatchedAgain) {
  int first = 0, second = 0;
  unsigned second_key = 0;
  const auto always = [](int* fd, short*, uint64_t* deadline) {
    *fd = -1;
    *deadline = 0;
  };
  // The first source removes the second within the same round, before its turn.
  fd_loop_->add_source(PollSource{always, [&] {
                                    ++first;
                                    fd_loop_->remove_source(second_key);
                                  }});
  second_key = fd_loop_->add_source(PollSource{always, [&] { ++second; }});
  loop_->set_timer(1, 30, false, [&] { loop_->quit(); });
  EXPECT_EQ(loop_->run(), 0);
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace zarn::platform

#endif  // __linux__

/*
 * Starts real threads to check the handle's promises: the name is cut to 15 bytes, the destructor
 * joins before the body's results are read, and an escaping exception is reported once by join
 * while the body's captured items are freed.
 */
#include "worker_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using vtts::WorkerThread;

TEST(WorkerThread, RunsNamedAndJoinsOnDestruction) {
  std::string name;
  std::atomic<bool> ran = false;
  {
    auto w = WorkerThread::spawn("vtts-a-rather-long-name", [&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      ran = true;
    });
    ASSERT_TRUE(w);
  }
  EXPECT_TRUE(ran);
  // The 23-character name keeps only its first 15.
  EXPECT_EQ(name, "vtts-a-rather-l");
}

TEST(WorkerThread, ExceptionEndsOnlyThatThreadAndReleasesItsItems) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto w = WorkerThread::spawn("vtts-throw", [item = std::move(owned)] {
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->join());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(w->join());  // joined once; answers at once afterwards

  auto ok = WorkerThread::spawn("vtts-ok", [] {});
  EXPECT_FALSE(ok->join());
}

}  // namespace

#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Whether another thread can take `mu` right now.
bool freeElsewhere(base::Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  }).join();
  return taken;
}

TEST(Mutex, WaitLetsOthersInAndReturnsHolding) {
  base::Mutex mu;
  base::CondVar changed;
  int step = 0;  // the waiter waits for 1; the other thread needs mu to set it
  std::thread other([&] {
    base::MutexLock l(mu);
    step = 1;
    changed.notifyAll();
  });
  {
    base::MutexLock l(mu);
    while (step != 1) changed.wait(mu);
    EXPECT_FALSE(freeElsewhere(mu));  // held again after the wait
  }
  EXPECT_TRUE(freeElsewhere(mu));  // the lock's scope ended
  other.join();
}

TEST(Mutex, TryLockFailsWhileHeld) {
  base::Mutex mu;
  mu.lock();
  EXPECT_FALSE(freeElsewhere(mu));
  mu.unlock();
  if (mu.try_lock())
    mu.unlock();
  else
    ADD_FAILURE() << "try_lock failed on a free mutex";
}

}  // namespace

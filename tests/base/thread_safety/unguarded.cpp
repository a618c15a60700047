// Compiled with clang's -Wthread-safety -Werror by the test thread_safety_*: as it is the
// file must compile, with -DUNGUARDED it must not (a guarded field touched without its lock).
#include "base/mutex.h"

namespace {

class Counter {
 public:
  void add() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    addLocked();
  }
  int peek() {
#ifdef UNGUARDED
    return count_;
#else
    base::MutexLock l(mu_);
    return count_;
#endif
  }

 private:
  void addLocked() REQUIRES(mu_) { ++count_; }
  base::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.add();
  return c.peek() == 1 ? 0 : 1;
}

// Lets go of large objects (the maps of earlier scans, a dependency
// finder's tables) on a thread of its own: freeing tens of thousands of
// records takes about as long as reading them, and whoever drops the last
// holder (the next scan, a request thread) need not wait for it. An object
// made by `fresh` or wrapped by `handed_over` hands itself over when its
// last holder goes; `take` hands one over at once. The thread frees what it
// is handed, in turn, and ends when the last such object and the releaser
// are gone.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kest {

class Releaser {
 public:
  Releaser();
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser();

  // A new object whose last holder hands it to `releaser`.
  template <typename T, typename... Args>
  static std::shared_ptr<T> fresh(const std::shared_ptr<Releaser>& releaser, Args&&... args) {
    return handed_over(std::make_shared<T>(std::forward<Args>(args)...), releaser);
  }
  // `owner`'s object, handed to `releaser` when the last holder of the
  // pointer returned goes.
  template <typename T>
  static std::shared_ptr<T> handed_over(std::shared_ptr<T> owner, const std::shared_ptr<Releaser>& releaser) {
    T* const object = owner.get();
    return std::shared_ptr<T>(object,
                              [releaser, owner = std::move(owner)](T*) mutable { releaser->take(std::move(owner)); });
  }

  // Drops `holder` on the releaser's thread (which frees its object when
  // it was the last holder).
  void take(std::shared_ptr<const void> holder);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<const void>> queue_;  // guarded by mutex_
  bool done_ = false;                              // guarded by mutex_
  std::thread thread_;
};

}  // namespace kest

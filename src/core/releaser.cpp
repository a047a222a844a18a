#include "core/releaser.h"

#include "os/platform.h"

namespace kest {

Releaser::Releaser() : thread_([this] { run(); }) {}

Releaser::~Releaser() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Releaser::take(std::shared_ptr<const void> holder) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(holder));
  }
  wake_.notify_one();
}

void Releaser::run() {
  while (true) {
    std::shared_ptr<const void> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next.reset();  // frees the object, here
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      idle = queue_.empty();
    }
    // The freed objects are tens of megabytes the C library would keep in
    // the arenas of the threads that made them. Give them back once
    // nothing more is waiting.
    if (idle) platform::release_free_memory();
  }
}

}  // namespace kest

// Named events between objects: a typed list of handlers that an object
// raises with `emit`. Connecting, disconnecting and emitting are safe from
// any thread; handlers run on the emitting thread, in connection order, and
// may connect or disconnect handlers of the same signal while it is raised.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kest {

template <typename... Args>
class Signal {
 public:
  using Handler = std::function<void(Args...)>;
  using Connection = std::size_t;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Adds a handler; returns a handle for `disconnect`.
  Connection connect(Handler handler) {
    std::lock_guard lock(mutex_);
    Connection id = ++last_id_;
    slots_.push_back({id, std::make_shared<Handler>(std::move(handler))});
    return id;
  }

  void disconnect(Connection id) {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [id](const Slot& s) { return s.id == id; });
  }

  // Calls every handler connected at the moment of the call.
  void emit(Args... args) const {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.reserve(slots_.size());
      for (const Slot& s : slots_) handlers.push_back(s.handler);
    }
    for (const auto& h : handlers) (*h)(args...);
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return slots_.empty();
  }

 private:
  struct Slot {
    Connection id;
    std::shared_ptr<Handler> handler;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  Connection last_id_ = 0;
};

}  // namespace kest

// Everything an instance must close on shutdown registers here: listeners, client and
// remote streams, packet sockets, background loops. Used from the instance's own thread only.
#pragma once

#include <functional>
#include <list>
#include <vector>

namespace tavrel::core {

class Sessions {
 public:
  using List = std::list<std::function<void()>>;

  // Removes its closer when destroyed: declare it after the object it closes.
  class Entry {
   public:
    Entry() = default;
    Entry(Sessions* owner, List::iterator it) : owner_(owner), it_(it) {}
    Entry(Entry&& o) noexcept : owner_(o.owner_), it_(o.it_) { o.owner_ = nullptr; }
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = o.owner_, it_ = o.it_, o.owner_ = nullptr;
      }
      return *this;
    }
    ~Entry() { reset(); }
    void reset() {
      if (owner_) owner_->list_.erase(it_), owner_ = nullptr;
    }

   private:
    Sessions* owner_ = nullptr;
    List::iterator it_;
  };

  // After closeAll(), `close` runs at once and the entry is empty.
  Entry add(std::function<void()> close) {
    if (closed_) {
      close();
      return {};
    }
    list_.push_front(std::move(close));
    return Entry(this, list_.begin());
  }

  void closeAll() {
    closed_ = true;
    // Closers only close; the owners remove their entries when their coroutines end. A copy
    // keeps the walk safe should a closer end a session synchronously.
    std::vector<std::function<void()>> closers(list_.begin(), list_.end());
    for (auto& f : closers) f();
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return list_.size(); }

 private:
  List list_;
  bool closed_ = false;
};

}  // namespace tavrel::core

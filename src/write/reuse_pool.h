// Things worth keeping once used: compression contexts (a few megabytes
// each at high levels) and jobs whose buffers keep their capacity. take()
// hands back a kept one, or a new one; any thread may take and give back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plom {

template <typename T>
class ReusePool {
 public:
  explicit ReusePool(std::function<std::unique_ptr<T>()> make = [] { return std::make_unique<T>(); })
      : make_(std::move(make)) {}
  std::unique_ptr<T> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto kept = std::move(free_.back());
        free_.pop_back();
        return kept;
      }
    }
    return make_();
  }
  void give_back(std::unique_ptr<T> used) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(used));
  }

 private:
  std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace plom

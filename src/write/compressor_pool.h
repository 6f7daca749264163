// Compression contexts shared by the workers: a job takes one, uses it alone
// and gives it back, so a pack makes no more contexts than jobs that ever
// ran at once, each a few megabytes at high levels.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plom {

template <typename Compressor>
class CompressorPool {
 public:
  explicit CompressorPool(std::function<std::unique_ptr<Compressor>()> make) : make_(std::move(make)) {}
  std::unique_ptr<Compressor> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto compressor = std::move(free_.back());
        free_.pop_back();
        return compressor;
      }
    }
    return make_();
  }
  void give_back(std::unique_ptr<Compressor> compressor) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(compressor));
  }

 private:
  std::function<std::unique_ptr<Compressor>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Compressor>> free_;
};

}  // namespace plom

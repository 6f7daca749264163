#include "format/range_source.h"

#include <vector>

namespace plom {
namespace {

// What a source that cannot send a request and go on starts: nothing, until
// the bytes are waited for.
class FetchedWhenWaited : public PendingFetch {
 public:
  FetchedWhenWaited(RangeSource& source, std::span<const RangeRead> reads)
      : source_(source), reads_(reads.begin(), reads.end()) {}
  Status wait() override { return source_.fetch(reads_); }

 private:
  RangeSource& source_;
  std::vector<RangeRead> reads_;
};

}  // namespace

std::unique_ptr<PendingFetch> RangeSource::start(std::span<const RangeRead> reads) {
  return std::make_unique<FetchedWhenWaited>(*this, reads);
}

}  // namespace plom

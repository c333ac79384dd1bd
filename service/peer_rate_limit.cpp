/*
 * Token-bucket bookkeeping behind PeerRateLimit. Level works out a bucket's refill lazily from
 * when it was last touched, and Take, under the one mutex, brings the caller's bucket up to date
 * and charges it.
 */
#include "service/peer_rate_limit.h"

#include <algorithm>

namespace sonavel::service {

PeerRateLimit::PeerRateLimit(std::size_t burst, Clock::duration period, std::size_t maxPeers)
    : burst_(static_cast<double>(std::max<std::size_t>(burst, 1))),
      perSecond_(burst_ / std::max(std::chrono::duration<double>(period).count(), 1e-9)),
      maxPeers_(std::max<std::size_t>(maxPeers, 1)) {}

double PeerRateLimit::Level(const Bucket& bucket, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - bucket.at).count();
  // A clock that reads earlier than `at` adds nothing. Example: level 0 at t, read at t+5 s, gives
  // 0 + 5 × 0.2 = 1.0.
  return std::min(burst_, bucket.level + std::max(seconds, 0.0) * perSecond_);
}

bool PeerRateLimit::Take(std::string_view peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(peer);
  if (found == buckets_.end()) {
    if (buckets_.size() >= maxPeers_) {
      // Only buckets that are full again are dropped; a new bucket starts full, so forgetting them
      // changes nothing.
      std::erase_if(buckets_,
                    [&](const auto& entry) { return Level(entry.second, now) >= burst_; });
      if (buckets_.size() >= maxPeers_) return false;
    }
    found = buckets_.emplace(std::string(peer), Bucket{burst_, now}).first;
  }
  Bucket& bucket = found->second;
  bucket.level = Level(bucket, now);
  bucket.at = now;
  if (bucket.level < 1.0) return false;
  bucket.level -= 1.0;
  return true;
}

}  // namespace sonavel::service

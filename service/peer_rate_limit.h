// A bound on how often each client address may take something (the service
// uses it for tokens): a bucket per peer that holds `burst` and refills at
// `burst` per `period`, evenly. A peer may take `burst` in a row, and then
// one per period / burst. At most `maxPeers` peers are tracked; a peer whose
// bucket has refilled is forgotten when room is needed, and while every
// tracked peer is still below its burst, a new peer is refused (the memory
// stays bounded, and nobody gains a fresh burst by being forgotten).
// Thread-safe. Nothing here can fail.
//
//   PeerRateLimit limit(2, std::chrono::seconds(10));
//   limit.Take("127.0.0.1", t) == true;  limit.Take("127.0.0.1", t) == true;
//   limit.Take("127.0.0.1", t) == false; limit.Take("127.0.0.1", t + 5s) == true;
//   limit.Take("::1", t) == true  (each peer has its own bucket)
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sonavel::service {

class PeerRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  PeerRateLimit(std::size_t burst, Clock::duration period, std::size_t maxPeers = 4096);

  // True, and one taken from the peer's bucket, when the bucket holds one.
  bool Take(std::string_view peer, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double level = 0;  // what the peer may still take
    Clock::time_point at{};
  };
  double Level(const Bucket& bucket, Clock::time_point now) const;

  const double burst_;
  const double perSecond_;
  const std::size_t maxPeers_;
  std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace sonavel::service

/*
 * Issues random access tokens and checks them, keeping only their SHA-256 digests. Issue and
 * IsValid take the mutex, call DropOld to remove expired entries from the front of order_, and
 * then work on expiry_, which maps a digest to the end of its validity. order_ holds the same
 * digests in issue order, so the oldest goes first, both on expiry and when capacity_ is reached.
 */
#include "service/token_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace sonavel::service {
namespace {

// SHA-256 of the token as 32 raw bytes.
Result<std::string> Digest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return ServiceError{0, "SHA-256 failed"};
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

// A capacity of 0 becomes 1, so Issue's eviction loop always leaves room for the new token.
TokenStore::TokenStore(std::chrono::seconds ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity) {}

Result<std::string> TokenStore::Issue(Clock::time_point now) {
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return ServiceError{0, "the random generator failed"};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(random.size() * 2);
  for (const unsigned char byte : random) {
    // High nibble, then low nibble: the byte 0x9f gives "9f", so 32 bytes give 64 digits.
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0F];
  }
  Result<std::string> digest = Digest(token);
  if (!digest) return digest.Error();

  // Validity ends at now + ttl, exclusive: with a 60 s ttl, a token issued at 0 passes IsValid at
  // 59 s, and at 60 s DropOld removes it because 60 <= 60.
  const Clock::time_point end = now + ttl_;
  std::lock_guard lock(mutex_);
  DropOld(now);
  while (order_.size() >= capacity_) {
    expiry_.erase(order_.front().second);
    order_.pop_front();
  }
  expiry_[*digest] = end;
  order_.emplace_back(end, std::move(*digest));
  return token;
}

bool TokenStore::IsValid(std::string_view token, Clock::time_point now) {
  if (token.empty()) return false;
  // A token that cannot be hashed cannot be told from a wrong one.
  const Result<std::string> digest = Digest(token);
  if (!digest) return false;
  std::lock_guard lock(mutex_);
  DropOld(now);
  const auto found = expiry_.find(*digest);
  return found != expiry_.end() && now < found->second;
}

std::size_t TokenStore::Size() const {
  std::lock_guard lock(mutex_);
  return expiry_.size();
}

void TokenStore::DropOld(Clock::time_point now) {
  // Entries are removed only when Issue or IsValid runs, so Size can count tokens that have
  // already expired.
  while (!order_.empty() && order_.front().first <= now) {
    expiry_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace sonavel::service

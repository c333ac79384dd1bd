#include "net/connections.h"

#include <array>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include "net/curl_global.h"
#include "net/curl_transfer.h"
#include "net/origin.h"
#include "net/trust.h"

namespace sonavel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The share and its locks, one mutex per kind of data libcurl shares.
class Share {
 public:
  Share() {
    if (!EnsureCurlGlobalInit()) return;
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    const bool ok =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Share::Lock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Share::Unlock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this)) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(share);
      return;
    }
    share_ = share;
  }
  ~Share() { Close(); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Cleans the share up, closing its connections; false (and nothing done)
  // while a handle still uses it.
  bool Close() {
    if (share_ != nullptr && curl_share_cleanup(share_) != CURLSHE_OK) return false;
    share_ = nullptr;
    return true;
  }

  CURLSH* Get() const { return share_; }

 private:
  static std::mutex* MutexFor(curl_lock_data data, void* user) {
    auto* self = static_cast<Share*>(user);
    const auto index = static_cast<std::size_t>(data);
    return index < self->mutexes_.size() ? &self->mutexes_[index] : nullptr;
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (std::mutex* mutex = MutexFor(data, user)) mutex->lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    if (std::mutex* mutex = MutexFor(data, user)) mutex->unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  CURLSH* share_ = nullptr;
};

std::mutex& TransferMutex() {
  static std::mutex mutex;
  return mutex;
}

// When each origin was last noted warm, keyed "scheme://host:port".
struct WarmOrigins {
  std::mutex mutex;
  std::map<std::string, SteadyClock::time_point> lastWarm;
};

WarmOrigins& Warm() {
  static WarmOrigins warm;
  return warm;
}

std::optional<std::string> OriginKey(const std::string& url) {
  const std::optional<Origin> origin = OriginOf(url);
  if (!origin) return std::nullopt;
  return origin->scheme + "://" + origin->host + ":" + origin->port;
}

// The share of the moment: made on first use, made anew after
// CloseIdleConnections.
struct ShareSlot {
  std::mutex mutex;
  std::unique_ptr<Share> share;
};

ShareSlot& Slot() {
  static ShareSlot slot;
  return slot;
}

}  // namespace

CURLSH* SharedConnections() {
  // libcurl's global state first, so that it outlives the share at exit.
  if (!EnsureCurlGlobalInit()) return nullptr;
  ShareSlot& slot = Slot();
  const std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.share) slot.share = std::make_unique<Share>();
  return slot.share->Get();
}

bool CloseIdleConnections() {
  const auto turn = TakeTransferTurn();
  ShareSlot& slot = Slot();
  const std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.share) return true;
  if (!slot.share->Close()) return false;
  slot.share.reset();
  return true;
}

std::unique_lock<std::mutex> TakeTransferTurn() {
  return std::unique_lock<std::mutex>(TransferMutex());
}

void NoteWarm(const std::string& url) {
  const std::optional<std::string> key = OriginKey(url);
  if (!key) return;
  WarmOrigins& warm = Warm();
  const std::lock_guard<std::mutex> lock(warm.mutex);
  warm.lastWarm[*key] = SteadyClock::now();
}

bool IsWarm(const std::string& url, SteadyClock::duration period, SteadyClock::time_point now) {
  const std::optional<std::string> key = OriginKey(url);
  if (!key) return false;
  WarmOrigins& warm = Warm();
  const std::lock_guard<std::mutex> lock(warm.mutex);
  const auto found = warm.lastWarm.find(*key);
  return found != warm.lastWarm.end() && now - found->second < period;
}

struct WarmUp::State {
  std::string url;
  // Whether to go on, decided off the window's thread: loading libcurl (its
  // first use may be this warm-up) and reading the URL with its parser.
  std::future<bool> go;
  MultiHandle multi;
  EasyHandle easy;
  std::optional<Attached> attached;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  bool Open();
};

namespace {

// libcurl loaded, the share made, an http or https URL whose origin is cold.
bool WorthWarming(const std::string& url) {
  if (SharedConnections() == nullptr) return false;
  const std::optional<Origin> origin = OriginOf(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return false;
  return !IsWarm(url, WarmUp::kWarmPeriod);
}

}  // namespace

// Makes the handles and starts the handshakes on the share.
bool WarmUp::State::Open() {
  CURLSH* share = SharedConnections();
  if (share == nullptr) return false;
  multi.reset(curl_multi_init());
  easy.reset(curl_easy_init());
  if (!multi || !easy) return false;
  CURL* handle = easy.get();
  // The options of a direct request that loosens nothing (HttpRequest's
  // defaults), so that what the share keeps matches the request's.
  const bool ok = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                                   static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  ApplyTrust(handle, ProgramTrust()) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                                   static_cast<long>(kConnectLimit.count())) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer.data()) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_SHARE, share) == CURLE_OK;
  if (!ok) return false;
  attached.emplace(multi.get(), handle);
  return attached->Ok();
}

WarmUp::WarmUp() = default;

WarmUp::~WarmUp() {
  if (!state_) return;
  // Leaving the share (the easy handle's cleanup) is a transfer's business
  // too; a decision still being made is waited for by the future.
  const auto turn = TakeTransferTurn();
  state_.reset();
}

bool WarmUp::InFlight() const { return state_ != nullptr; }

bool WarmUp::Start(const std::string& url) {
  if (state_) return false;
  auto state = std::make_unique<State>();
  state->url = url;
  try {
    state->go = std::async(std::launch::async, &WorthWarming, url);
  } catch (...) {
    return false;  // no thread to be had
  }
  state_ = std::move(state);
  return true;
}

bool WarmUp::Step() {
  if (!state_) return false;
  if (state_->go.valid()) {
    if (state_->go.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    if (!state_->go.get()) {
      state_.reset();
      return false;
    }
    ++started_;
  }
  std::unique_lock<std::mutex> turn(TransferMutex(), std::try_to_lock);
  if (!turn.owns_lock()) return true;  // another thread's transfer runs: later
  if (!state_->attached && !state_->Open()) {
    state_.reset();
    return false;
  }
  int running = 0;
  bool done = curl_multi_perform(state_->multi.get(), &running) != CURLM_OK;
  bool succeeded = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(state_->multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    done = true;
    succeeded = message->data.result == CURLE_OK;
  }
  if (!done && running > 0) return true;
  if (succeeded) {
    ++succeeded_;
    NoteWarm(state_->url);
  }
  state_.reset();
  return false;
}

}  // namespace sonavel

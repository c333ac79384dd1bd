// One connection cache for the process, and a warm-up before a request.
//
// The share: every request object's transfers (HttpRequest, ours and lent
// ones alike) and the warm-up use one libcurl share, made on first use and
// kept to the end of the program (or to CloseIdleConnections): open
// connections, TLS sessions and DNS
// answers, guarded by lock callbacks with one mutex per kind of data. A
// request reuses a pooled connection only where libcurl finds host, port,
// scheme, proxy and TLS settings (peer and host checks, CA store) all equal;
// a request carrying proxy credentials always opens a connection of its own
// and closes it afterwards (libcurl does not tell connections apart by the
// proxy header), so no tunnel or connection opened with one set of proxy
// credentials, or none, ever carries a request made with another.
// SharedConnections() is null when libcurl cannot make a share; requests
// then run unshared, each on connections of its own object.
//
// Threads: libcurl does not support connections shared by transfers that run
// at once on different threads. Every transfer on the share runs while its
// thread holds the transfer turn (TakeTransferTurn blocks for it; the warm-up
// only tries). The tool runs them all on the window's thread: a click's two
// requests block it, as HttpAccess always has, and the warm-up is a
// non-blocking transfer on libcurl's multi interface, stepped from the
// window's event loop (WarmUp::Step). This was chosen over one network
// thread doing every transfer because HttpAccess is blocking by contract and
// the click already waits on that thread: a network thread would add a queue
// and a hand-over to every request and gain nothing, and a warm-up stuck in a
// handshake would sit in that queue in front of the click. Here the click
// simply runs (on a new connection if the warm-up has not finished) while the
// warm-up waits, untouched, for the next step. Another program that calls
// HttpAccess from several threads gets its transfers one after another.
//
// The warm-up: when the user starts to act, WarmUp::Start opens a connection
// to a URL's origin, sending nothing but the TCP and TLS handshakes
// (CURLOPT_CONNECT_ONLY, on the share, with the trust settings of a request
// that loosens nothing). libcurl (7.88) pools no connect-only connection (it
// closes it with the warm-up): what stays warm is what the share keeps, the
// DNS answer and a TLS session where one came within the handshakes, and
// libcurl itself, loaded on its first use (net/lazy_curl.cpp) -- on a helper thread, so that the
// load (some 20 to 40 ms here) never holds up the window. At most one warm-up is in flight, and
// none connects while the origin is warm: a request to it, or a warm-up, succeeded within the warm
// period.
//
//   WarmUp warmUp;
//   warmUp.Start("https://127.0.0.1:8741/oauth/2.0/token");   // true: in flight
//   while (warmUp.Step()) { /* run the event loop for a few ms */ }
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sonavel {

// The process's share, made on first use; null when libcurl cannot make it.
CURLSH* SharedConnections();

// Closes every idle connection of the cache (and forgets its TLS sessions
// and DNS answers) by making a new share; true when done. False, with
// nothing changed, while a request object or a warm-up still holds the
// share. Waits for the transfer turn.
//   HttpAccess(url);  CloseIdleConnections();  // the connection to url is closed
bool CloseIdleConnections();

// Waits for the transfer turn and holds it until the lock goes.
std::unique_lock<std::mutex> TakeTransferTurn();

// Notes that a request to the origin of `url` got an answer over a direct,
// fully verified connection now: the origin is warm for a while.
void NoteWarm(const std::string& url);

// Whether the origin of `url` was noted warm within `period` before `now`.
// False for a URL without an origin.
bool IsWarm(const std::string& url, std::chrono::steady_clock::duration period,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

class WarmUp {
 public:
  // How long an origin counts as warm after a request to it or a warm-up
  // succeeded: below the idle limit of the local service and of services in
  // the field (60 s or more). A server that closes sooner costs nothing but
  // the warm-up: the click then opens a connection of its own.
  static constexpr std::chrono::milliseconds kWarmPeriod{50000};
  // How long one warm-up may take to connect and shake hands.
  static constexpr std::chrono::milliseconds kConnectLimit{10000};

  WarmUp();
  ~WarmUp();
  WarmUp(const WarmUp&) = delete;
  WarmUp& operator=(const WarmUp&) = delete;

  // Starts a warm-up for `url` unless one is in flight already; false then.
  // Returns at once: whether to go on at all (libcurl loaded, an http or
  // https URL, an origin that is not warm) is decided on a helper thread,
  // resolving and connecting happen in Step. A URL that is no use ends the
  // warm-up at its next Step without a connection.
  bool Start(const std::string& url);

  // Moves the warm-up in flight on without waiting for the network; true
  // while it is still in flight (also while the helper thread decides, or
  // another thread's transfer holds the turn), false once it has ended or
  // when none runs.
  bool Step();

  bool InFlight() const;
  // How many warm-ups went on to connect, and how many of them finished
  // the handshakes.
  std::int32_t Started() const { return started_; }
  std::int32_t Succeeded() const { return succeeded_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::int32_t started_ = 0;
  std::int32_t succeeded_ = 0;
};

}  // namespace sonavel

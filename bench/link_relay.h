// A distant host on loopback: a TCP relay that passes every byte on
// untouched (TLS included) and delays it as a link with a given one-way
// delay would.
//
// Each chunk read from either side is written to the other side `oneWay`
// after it arrived, in order. A new connection is also charged the round
// trip its handshake would take: nothing the client sends is delivered
// before 2 x oneWay after the connection was accepted, then oneWay more (so
// the first byte arrives 3 x oneWay after the client's connect, as it would
// after a real handshake). A zero delay relays at once and only counts.
// When one side closes or resets, the relay closes the other side once what
// was in flight has been delivered.
//
//   LinkRelay relay("127.0.0.1:8742", "127.0.0.1:0", std::chrono::milliseconds(20));
//   relay.Address();      // "127.0.0.1:40123", where clients connect
//   relay.Connections();  // connections accepted so far (0 at first)
//
// The relay runs on a thread of its own; the destructor closes every
// connection and stops it. Addresses are IPv4 "HOST:PORT" texts; port 0 for
// the listening side lets the system choose.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace sonavel::bench {

class LinkRelay {
 public:
  // Throws std::runtime_error when `listen` cannot be bound or an address is malformed.
  LinkRelay(const std::string& upstream, const std::string& listen,
            std::chrono::microseconds oneWay);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // "HOST:PORT" where the relay listens.
  const std::string& Address() const { return address_; }
  std::chrono::microseconds OneWay() const { return oneWay_; }
  // The connections accepted so far.
  std::size_t Connections() const { return connections_.load(); }

 private:
  struct Engine;
  std::chrono::microseconds oneWay_;
  std::string address_;
  std::atomic<std::size_t> connections_{0};
  std::unique_ptr<Engine> engine_;
};

}  // namespace sonavel::bench

/*
 * Relays TCP bytes between each accepted client and its own new connection to an upstream
 * endpoint, holding every chunk until a computed due time. Engine owns the io_context, the
 * acceptor and the one thread that runs them. Each accepted socket becomes a Session, kept alive
 * by the shared_ptrs its pending handlers capture. In a Session, Read queues timestamped Chunks
 * per direction, Pump waits on a timer for the oldest one, and Deliver writes it or passes its end
 * on before Pump runs again.
 */
#include "bench/link_relay.h"

#include <array>
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <deque>
#include <stdexcept>
#include <thread>

namespace sonavel::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

tcp::endpoint ParseAddress(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in \"" + hostPort + "\"");
  error_code error;
  const auto host = asio::ip::make_address_v4(hostPort.substr(0, colon), error);
  if (error) throw std::runtime_error("not an IPv4 address: \"" + hostPort + "\"");
  unsigned long port = 0;
  try {
    port = std::stoul(hostPort.substr(colon + 1));
  } catch (const std::exception&) {
    throw std::runtime_error("not a port: \"" + hostPort + "\"");
  }
  if (port > 65535) throw std::runtime_error("not a port: \"" + hostPort + "\"");
  return {host, static_cast<unsigned short>(port)};
}

// What one side sent: bytes, or its end (a close, or a reset), due at the other side.
struct Chunk {
  // When the chunk may be written to the other side.
  Clock::time_point due;
  std::string bytes;
  bool end = false;
  bool reset = false;
};

// One client connection and its connection to the upstream server. Direction
// 0 carries the client's bytes to the server, direction 1 the answer back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Member order matters: client_ and server_ are declared before directions_, so they exist
  // before their addresses are taken here. server_ shares the client's executor, so every handler
  // runs on the relay's one thread.
  Session(tcp::socket client, std::chrono::microseconds oneWay)
      : accepted_(Clock::now()),
        oneWay_(oneWay),
        client_(std::move(client)),
        server_(client_.get_executor()),
        directions_{Direction(&client_, &server_), Direction(&server_, &client_)} {}

  void Start(const tcp::endpoint& upstream) {
    // Reading starts only once upstream accepts; until then the client's bytes wait in its socket.
    // A failed connect resets the client.
    server_.async_connect(upstream, [self = shared_from_this()](const error_code& error) {
      if (error) return self->CloseBoth(true);
      error_code ignored;
      self->client_.set_option(tcp::no_delay(true), ignored);
      self->server_.set_option(tcp::no_delay(true), ignored);
      self->Read(0);
      self->Read(1);
    });
  }

 private:
  struct Direction {
    Direction(tcp::socket* source, tcp::socket* target)
        : from(source), to(target), timer(source->get_executor()) {}
    tcp::socket* from;
    tcp::socket* to;
    asio::steady_timer timer;
    std::deque<Chunk> queue;
    bool writing = false;
    bool ended = false;
    // Reused by every read. Its bytes are copied into a Chunk before the next read is started.
    std::array<char, 64 * 1024> buffer{};
  };

  void Read(int d) {
    Direction& direction = directions_[d];
    direction.from->async_read_some(
        asio::buffer(direction.buffer),
        [self = shared_from_this(), d](const error_code& error, std::size_t size) {
          Direction& direction = self->directions_[d];
          auto due = Clock::now();
          // The client's first bytes wait for the handshake's round trip.
          if (d == 0) due = std::max(due, self->accepted_ + 2 * self->oneWay_);
          due += self->oneWay_;
          if (error) {
            // EOF becomes a plain end; any other error becomes a reset. No read follows an error,
            // so the end chunk is the last one queued.
            const bool reset = error != asio::error::eof;
            direction.queue.push_back(Chunk{due, {}, true, reset});
          } else {
            direction.queue.push_back(Chunk{due, std::string(direction.buffer.data(), size)});
          }
          self->Pump(d);
          if (!error) self->Read(d);
        });
  }

  // Writes the oldest chunk once it is due, then the next.
  void Pump(int d) {
    Direction& direction = directions_[d];
    // writing stays true across the timer wait and the write. This keeps one operation in flight
    // per direction, so chunks leave in order.
    if (direction.writing || direction.queue.empty()) return;
    direction.writing = true;
    if (direction.queue.front().due <= Clock::now()) return Deliver(d);
    direction.timer.expires_at(direction.queue.front().due);
    direction.timer.async_wait([self = shared_from_this(), d](const error_code& error) {
      // Cancellation comes from CloseBoth.
      if (!error) self->Deliver(d);  // else cancelled: the session is closing
    });
  }

  // Writes the oldest chunk, or passes its end on.
  void Deliver(int d) {
    Direction& direction = directions_[d];
    const Chunk& chunk = direction.queue.front();
    if (chunk.end) {
      direction.ended = true;
      if (chunk.reset) return CloseBoth(true);
      error_code ignored;
      // Half-closes, so the peer sees EOF while the opposite direction keeps flowing. Once both
      // directions have ended, both sockets close normally.
      direction.to->shutdown(tcp::socket::shutdown_send, ignored);
      if (directions_[1 - d].ended) CloseBoth(false);
      return;
    }
    asio::async_write(*direction.to, asio::buffer(chunk.bytes),
                      [self = shared_from_this(), d](const error_code& error, std::size_t) {
                        if (error) return self->CloseBoth(true);
                        Direction& direction = self->directions_[d];
                        direction.queue.pop_front();
                        direction.writing = false;
                        self->Pump(d);
                      });
  }

  // Closes both sockets; `reset` sends a reset rather than a close.
  void CloseBoth(bool reset) {
    error_code ignored;
    for (tcp::socket* socket : {&client_, &server_}) {
      if (!socket->is_open()) continue;
      // A zero linger makes close send a reset.
      if (reset) socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
    }
    // Cancelling the timers completes their waits with an error. Their handlers then drop their
    // Session references without delivering anything.
    for (Direction& direction : directions_) direction.timer.cancel();
  }

  Clock::time_point accepted_;
  std::chrono::microseconds oneWay_;
  tcp::socket client_;
  tcp::socket server_;
  std::array<Direction, 2> directions_;
};

}  // namespace

struct LinkRelay::Engine {
  Engine(const tcp::endpoint& listen, const tcp::endpoint& to, std::chrono::microseconds delay,
         std::atomic<std::size_t>& counter)
      : acceptor(io, listen), upstream(to), oneWay(delay), connections(counter) {
    Accept();
    // The thread starts after Accept has queued work, so run has something to wait on.
    thread = std::thread([this] { io.run(); });
  }
  ~Engine() {
    // Stopping first makes run return, so join does not block on open sessions.
    io.stop();
    thread.join();
  }

  void Accept() {
    acceptor.async_accept([this](const error_code& error, tcp::socket client) {
      // An error ends the accept loop. Each accepted client is counted before its session starts,
      // then the next accept is queued.
      if (error) return;
      ++connections;
      std::make_shared<Session>(std::move(client), oneWay)->Start(upstream);
      Accept();
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::endpoint upstream;
  std::chrono::microseconds oneWay;
  std::atomic<std::size_t>& connections;
  std::thread thread;
};

LinkRelay::LinkRelay(const std::string& upstream, const std::string& listen,
                     std::chrono::microseconds oneWay)
    : oneWay_(oneWay) {
  const tcp::endpoint to = ParseAddress(upstream);
  const tcp::endpoint at = ParseAddress(listen);
  try {
    engine_ = std::make_unique<Engine>(at, to, oneWay, connections_);
  } catch (const boost::system::system_error& e) {
    // A failed bind or listen arrives as system_error and is rethrown with the listen text.
    throw std::runtime_error("cannot listen on " + listen + ": " + e.what());
  }
  // With port 0 the system picks the port, and it is read back here.
  const tcp::endpoint bound = engine_->acceptor.local_endpoint();
  address_ = bound.address().to_string() + ":" + std::to_string(bound.port());
}

LinkRelay::~LinkRelay() = default;

}  // namespace sonavel::bench

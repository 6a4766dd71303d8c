// A secure websocket client connection (the message bus's transport).
//
// One connection is one attempt: `run` resolves, connects (directly or
// through an HTTP proxy with CONNECT), does the TLS and websocket handshakes,
// then reads frames until the connection ends, delivering every event to the
// handler on the thread that called `run`. After a failure the error event
// comes first and the close event follows; the close event always ends an
// attempt. The connection never reconnects by itself.
//
// Thread safety: `send_binary` and `close` may be called from any thread
// while `run` runs; sends are written whole, in call order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuvo::common::client {

struct WebSocketOptions {
  std::string host;    // the service host (name or IP address)
  std::string port;
  std::string target;  // path and query, e.g. "/messagebus/v1?compression=lz4"
  /// Header lines of the upgrade request beyond Host, Upgrade, Connection
  /// and the websocket key and version, in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // TLS.
  bool verify = true;                      // false: accept any server certificate
  std::optional<std::string> ca_file;      // absent: the system trust store
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  std::optional<std::string> client_key_password;

  // HTTP proxy (absent host: direct connection).
  std::optional<std::string> proxy_host;
  std::string proxy_port = "80";
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;

  double timeout = 10.0;        // connect, proxy and handshake time-out, seconds
  double ping_interval = 15.0;  // seconds between pings (0: none)
  double ping_timeout = 10.0;   // seconds to wait for the pong
  /// Deliver the handshake dumps (on_dump).
  bool dumps = false;
  /// Frames larger than this are read and dropped (on_dropped_frame).
  std::size_t max_frame_size = std::size_t(256) << 20;
};

/// Why an attempt or a connection failed.
struct WebSocketError {
  std::string message;
  /// The HTTP status of a refused handshake.
  std::optional<int> status;
  /// Header lines of that answer (names as sent).
  std::vector<std::pair<std::string, std::string>> headers;
  /// The whole answer as received (status line, headers and body).
  std::optional<std::string> raw;
};

/// Receives the events of a connection, on the thread of `run`.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void on_open() = 0;
  virtual void on_error(const WebSocketError& error) = 0;
  /// Close status and reason of the peer's close frame (absent without one).
  virtual void on_close(std::optional<int> status, const std::string& reason) = 0;
  virtual void on_message(std::string data) = 0;
  /// A frame that was read and dropped (why: its size).
  virtual void on_dropped_frame(const std::string& why) = 0;
  virtual void on_ping() = 0;
  virtual void on_pong() = 0;
  /// A trace-level dump (handshake request and response); the title and text.
  virtual void on_dump(const std::string& title, const std::string& text) = 0;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  /// Runs the attempt and the connection until it ends (see above).
  virtual void run() = 0;
  /// Sends one binary frame and waits until it is written. Throws
  /// RuntimeError when the connection is not open or the write fails.
  virtual void send_binary(const std::string& data) = 0;
  /// Ends the connection: a close frame when open, then the socket is shut;
  /// pending I/O is cancelled. Returns at once; `run` returns soon after.
  virtual void close() = 0;
  /// Whether the websocket is open (handshake done, not closed).
  virtual bool is_open() const = 0;
};

std::unique_ptr<WebSocketConnection> make_websocket_connection(WebSocketOptions options, WebSocketHandler& handler);

}  // namespace zuvo::common::client

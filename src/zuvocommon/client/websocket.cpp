// The secure websocket on Boost.Beast/Asio over OpenSSL. This is the one
// translation unit that includes Beast (it costs about 20 s to compile).
#include "zuvocommon/client/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common::client {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Fractions survive the conversion: 0.25 becomes 250 ms, so the options can carry time-outs and
// ping times as plain doubles.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// A failure that ends the attempt with this error.
struct AttemptFailed {
  // `status` is filled in just for a refused websocket upgrade. session() relies on that: while
  // closing it swallows a failure without a status but still reports one with it.
  WebSocketError error;
};

template <class Fields>
std::string headerText(const Fields& fields, bool redact) {
  std::string out;
  for (const auto& f : fields) {
    std::string name(f.name_string());
    std::string value(f.value());
    // Header names are case-insensitive, so "Authorization" and "AUTHORIZATION" must both be
    // masked. Only the local copy changes; the request itself keeps its real value.
    if (redact && (beast::iequals(name, "authorization") || beast::iequals(name, "cookie") ||
                   beast::iequals(name, "proxy-authorization")))
      value = "***";
    out += name + ": " + value + "\r\n";
  }
  return out;
}

// Runs one attempt on a private io_context driven by the thread inside run(). The stream, the
// queue and the timers belong to that thread; other threads reach them by posting, and the atomic
// flags are what both sides read. Coroutines and callbacks capture a bare `this`, so the object
// must outlive run(). An object serves one run: closing_, failed_ and finished_ are never set
// back.
class BeastConnection : public WebSocketConnection {
 public:
  BeastConnection(WebSocketOptions options, WebSocketHandler& handler)
      : o_(std::move(options)), h_(handler), pingTimer_(ioc_) {}

  ~BeastConnection() override = default;

  void run() override {
    // The empty completion handler drops an exception that escapes session(), such as one thrown
    // by on_close, so that it does not leave run().
    net::co_spawn(ioc_, session(), [](std::exception_ptr) {});
    ioc_.run();
    finished_ = true;
    // Sends queued while the connection ended fail now.
    ioc_.restart();
    // poll() runs what is ready without waiting for more. A posted enqueue() finds open_ false and
    // fails its promise; an aborted write completes with an error, and its writeNext() fails the
    // rest of the queue.
    ioc_.poll();
  }

  // Other threads block here until the write completes. On the I/O thread the call returns once
  // the message is queued, so a later write error reaches only the dropped future and not the
  // caller.
  void send_binary(const std::string& data) override {
    // An early refusal only: the connection may still end before the posted enqueue() runs, which
    // is why writeNext() checks open_ again on the I/O thread.
    if (!open_) throw RuntimeError("The websocket is not open");
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The write may outlast this call, because the wait below can give up and throw. A shared copy
    // keeps the bytes alive until the completion handler lets go of them.
    auto payload = std::make_shared<std::string>(data);
    if (ioc_.get_executor().running_in_this_thread()) {
      // From an event handler: queued behind the writes in progress; the
      // I/O thread cannot wait for its own write.
      enqueue(payload, done);
      return;
    }
    net::post(ioc_, [this, done, payload] { enqueue(payload, done); });
    // A send queued after the connection ended never runs.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (finished_) throw RuntimeError("The websocket closed before the message was sent");
    future.get();
  }

  void close() override {
    // Set before posting, so that session() sees it at its next check and fail() stays silent
    // about errors that the closing itself causes.
    closing_ = true;
    net::post(ioc_, [this] {
      if (open_ && ws_) {
        // A peer that does not answer the close frame delays the end by at most one second. Timer
        // and close handler both lead to shut(), which tolerates being called twice.
        closeTimer_ = std::make_unique<net::steady_timer>(ioc_, std::chrono::seconds(1));
        closeTimer_->async_wait([this](beast::error_code) { shut(); });
        ws_->async_close(websocket::close_code::normal, [this](beast::error_code) { shut(); });
      } else {
        // Not open yet: closing the socket aborts a pending connect or handshake. During name
        // resolution there is no socket to abort, so the closing_ checks in connectTcp() and
        // session() end the attempt instead.
        shut();
      }
    });
  }

  bool is_open() const override { return open_; }

 private:
  using Pending = std::pair<std::shared_ptr<std::string>, std::shared_ptr<std::promise<void>>>;

  // Frames leave one at a time, in the order they were queued (I/O thread).
  void enqueue(std::shared_ptr<std::string> payload, std::shared_ptr<std::promise<void>> done) {
    queue_.emplace_back(std::move(payload), std::move(done));
    if (!writing_) writeNext();
  }

  // Drives the queue: each completed write pops its entry and calls this again. If B is queued
  // while A is being written, enqueue() only stores it, and A's handler then starts B. An entry
  // stays at the front until its write is done.
  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    if (!open_ || !ws_) {
      for (auto& [payload, done] : queue_)
        done->set_exception(std::make_exception_ptr(RuntimeError("The websocket is not open")));
      queue_.clear();
      writing_ = false;
      return;
    }
    writing_ = true;
    // Copies of both pointers, captured by the handler, because pop_front() destroys the queue's
    // own pair before the promise is fulfilled.
    auto [payload, done] = queue_.front();
    ws_->binary(true);
    ws_->async_write(net::buffer(*payload), [this, payload, done](beast::error_code ec, std::size_t) {
      queue_.pop_front();
      if (ec)
        done->set_exception(std::make_exception_ptr(RuntimeError("Sending failed: " + ec.message())));
      else
        done->set_value();
      writeNext();
    });
  }

  // Ends the I/O without a report of its own. Cancelling the ping timer makes the wait in
  // pingLoop() throw, and closing the socket makes the pending read fail, which takes session()
  // out of readLoop() and on to on_close.
  void shut() {
    if (closeTimer_) closeTimer_->cancel();
    pingTimer_.cancel();
    if (ws_) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    }
  }

  // Reports a failure of the open connection once and ends it.
  void fail(const std::string& message) {
    if (failed_ || closing_) return;
    // Set before the socket is shut: the read then fails too, and session() must find the flag to
    // avoid a second error event.
    failed_ = true;
    h_.on_error(WebSocketError{message, std::nullopt, {}, std::nullopt});
    shut();
  }

  // Must run before the stream is created, since an OpenSSL connection takes over its context's
  // settings at creation. Failures are thrown as AttemptFailed and reach the handler through
  // session().
  void setUpTls() {
    if (o_.verify) {
      ctx_.set_verify_mode(net::ssl::verify_peer);
      // A given CA file replaces the system trust store; the two are not combined.
      if (o_.ca_file) {
        beast::error_code ec;
        ctx_.load_verify_file(*o_.ca_file, ec);
        if (ec) throw AttemptFailed{{"Failed to load CA file '" + *o_.ca_file + "': " + ec.message(), {}, {}, {}}};
      } else {
        ctx_.set_default_verify_paths();
      }
    } else {
      ctx_.set_verify_mode(net::ssl::verify_none);
    }
    if (o_.client_cert_file) {
      const std::string password = o_.client_key_password.value_or("");
      // Installed before the key is loaded, because loading an encrypted key asks for the
      // password.
      ctx_.set_password_callback([password](std::size_t, net::ssl::context::password_purpose) { return password; });
      beast::error_code ec;
      ctx_.use_certificate_chain_file(*o_.client_cert_file, ec);
      // Without a separate key file the key is read from the certificate file, so one PEM file may
      // hold both.
      if (!ec) ctx_.use_private_key_file(o_.client_key_file.value_or(*o_.client_cert_file), net::ssl::context::pem, ec);
      if (ec) throw AttemptFailed{{"Failed to load client certificate: " + ec.message(), {}, {}, {}}};
    }
  }

  awaitable<void> connectTcp(const std::string& host, const std::string& port) {
    auto& lowest = beast::get_lowest_layer(*ws_);
    tcp::resolver resolver(ioc_);
    auto endpoints = co_await resolver.async_resolve(host, port, use_awaitable);
    if (closing_) throw AttemptFailed{{"Connection closed", {}, {}, {}}};
    // The time-out is set anew for each stage. With 10 seconds, the connect, the proxy exchange,
    // the TLS handshake and the websocket upgrade may each take that long.
    lowest.expires_after(seconds(o_.timeout));
    co_await lowest.async_connect(endpoints, use_awaitable);
  }

  // Asks the already connected proxy for a tunnel to the service; TLS then runs through the same
  // socket. Status 200 alone counts as success. The proxy's status goes into the message and not
  // into `status`, which is kept for the service's own answer.
  awaitable<void> proxyTunnel() {
    auto& lowest = beast::get_lowest_layer(*ws_);
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 443
    // gives "[::1]:443".
    const std::string target = (o_.host.find(':') != std::string::npos ? "[" + o_.host + "]" : o_.host) + ":" + o_.port;
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (o_.proxy_user || o_.proxy_password)
      req.set(http::field::proxy_authorization,
              "Basic " + base64_encode(o_.proxy_user.value_or("") + ":" + o_.proxy_password.value_or("")));
    lowest.expires_after(seconds(o_.timeout));
    co_await http::async_write(lowest, req, use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // A successful CONNECT answer is followed by tunnel data and not by a body, so the parser must
    // stop after the header.
    parser.skip(true);
    co_await http::async_read_header(lowest, buffer, parser, use_awaitable);
    const auto& res = parser.get();
    if (res.result_int() != 200)
      throw AttemptFailed{{"Tunnel connection failed: " + std::to_string(res.result_int()) + " " +
                               std::string(res.reason()),
                           {}, {}, {}}};
  }

  awaitable<void> handshake() {
    SSL* ssl = ws_->next_layer().native_handle();
    beast::error_code ec;
    // Used as a test only: parsing succeeds for an IP literal and fails for a name. Server name
    // indication is defined for names, so it is left out for addresses.
    net::ip::make_address(o_.host, ec);
    const bool isAddress = !ec;
    if (!isAddress) SSL_set_tlsext_host_name(ssl, o_.host.c_str());
    if (o_.verify) {
      // Verifying the chain alone would accept a trusted certificate issued for another host; this
      // ties it to the host we asked for.
      if (isAddress)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), o_.host.c_str());
      else
        SSL_set1_host(ssl, o_.host.c_str());
    }
    auto& lowest = beast::get_lowest_layer(*ws_);
    lowest.expires_after(seconds(o_.timeout));
    co_await ws_->next_layer().async_handshake(net::ssl::stream_base::client, use_awaitable);
    // The TCP stream's timer has to be off before the websocket's own time-outs take over, or it
    // would expire later in the middle of an open connection.
    lowest.expires_never();

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = seconds(o_.timeout);
    // A quiet connection is legitimate, so the stream must not end it; pingLoop() detects a dead
    // peer instead.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->read_message_max(0);  // frame sizes are checked while reading
    ws_->auto_fragment(false);
    auto headers = o_.headers;
    const bool dumps = o_.dumps;
    WebSocketHandler* handler = &h_;
    const std::string target = o_.target;
    ws_->set_option(websocket::stream_base::decorator([headers, dumps, handler, target](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      // insert() and not set(), so that a name listed twice is sent twice.
      for (const auto& [name, value] : headers) req.insert(name, value);
      if (dumps) handler->on_dump("request header", "GET " + target + " HTTP/1.1\r\n" + headerText(req, true));
    }));
    // Beast calls this from within a read, so pongs are noticed only while readLoop() keeps
    // reading.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) h_.on_ping();
      if (kind == websocket::frame_type::pong) {
        lastPong_ = std::chrono::steady_clock::now();
        h_.on_pong();
      }
    });
    websocket::response_type res;
    const std::string hostHeader = o_.host.find(':') != std::string::npos ? "[" + o_.host + "]:" + o_.port
                                                                          : o_.host + ":" + o_.port;
    beast::error_code hec;
    // The error is captured and not thrown, because a refused upgrade also fills `res`, and its
    // status, headers and body are needed for the report below.
    co_await ws_->async_handshake(res, hostHeader, o_.target, net::redirect_error(use_awaitable, hec));
    if (o_.dumps) {
      std::string status = "HTTP/1.1 " + std::to_string(res.result_int()) + " " + std::string(res.reason());
      h_.on_dump("response header", status + "\r\n" + headerText(res, true));
    }
    if (hec == websocket::error::upgrade_declined || (!hec && res.result_int() != 101)) {
      WebSocketError error;
      error.status = res.result_int();
      error.message = "Handshake status " + std::to_string(res.result_int()) + " " + std::string(res.reason());
      std::string raw = "HTTP/1.1 " + std::to_string(res.result_int()) + " " + std::string(res.reason()) + "\r\n";
      for (const auto& f : res) {
        error.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        raw += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
      }
      raw += "\r\n" + res.body();
      error.raw = std::move(raw);
      throw AttemptFailed{std::move(error)};
    }
    if (hec) throw beast::system_error(hec);
  }

  awaitable<void> pingLoop() {
    if (o_.ping_interval <= 0) co_return;
    const double wait = std::max(0.0, o_.ping_interval - o_.ping_timeout);
    try {
      for (;;) {
        pingTimer_.expires_after(seconds(o_.ping_interval));
        co_await pingTimer_.async_wait(use_awaitable);
        if (!open_) co_return;
        // Taken before the ping goes out, so that even an immediate pong is later than it. With a
        // ping at 15 s and a pong at 15.1 s the check passes; without a pong lastPong_ is still
        // older than `sent` and the connection is failed.
        const auto sent = std::chrono::steady_clock::now();
        co_await ws_->async_ping({}, use_awaitable);
        if (o_.ping_timeout > 0) {
          pingTimer_.expires_after(seconds(o_.ping_timeout));
          co_await pingTimer_.async_wait(use_awaitable);
          if (!open_) co_return;
          if (lastPong_ < sent) {
            fail("ping/pong timed out");
            co_return;
          }
        }
        if (wait > 0) {
          pingTimer_.expires_after(seconds(wait));
          co_await pingTimer_.async_wait(use_awaitable);
        }
      }
    } catch (const std::exception&) {
      // Cancelled by the end of the connection, or the ping failed: the
      // read loop reports what ended it.
    }
  }

  // Has no normal exit: the end of the connection arrives as an exception from the read, which
  // session() sorts into a clean close or an error.
  awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    std::string message;
    bool oversized = false;
    std::size_t size = 0;
    for (;;) {
      co_await ws_->async_read_some(buffer, 1 << 16, use_awaitable);
      // Counts the whole message across its pieces, also once it is being dropped. With a limit of
      // 100, pieces of 60 and 50 bytes make 110: the stored text is discarded, later pieces are
      // only counted, and the handler learns the total. Exactly 100 bytes still pass.
      size += buffer.size();
      if (oversized || size > o_.max_frame_size) {
        oversized = true;
        message.clear();
      } else {
        message += beast::buffers_to_string(buffer.data());
      }
      // The buffer must be emptied after each piece, since the next round adds buffer.size() to
      // the total and appends the whole content.
      buffer.consume(buffer.size());
      if (!ws_->is_message_done()) continue;
      if (oversized)
        h_.on_dropped_frame("frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                            std::to_string(o_.max_frame_size) + " bytes");
      else
        h_.on_message(std::move(message));
      message.clear();
      oversized = false;
      size = 0;
    }
  }

  // A frame the stream refused ends the connection from this side: the
  // stream sends its close frame (1007 for a payload that is not UTF-8) and
  // shuts TLS down, and an error of that shutdown (the peer's answer arriving
  // after it) hides the reason. The text names the close code and why.
  std::optional<std::string> refusedFrame(const boost::system::error_code& ec) const {
    const bool shutDownHere = ec.category() == net::error::get_ssl_category() &&
                              ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                                  SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY;
    if (!open_ || !ws_ || !(ec == websocket::error::bad_frame_payload || shutDownHere)) return std::nullopt;
    if (ws_->got_text()) return "Connection failed with close code 1007: text frame is not valid UTF-8";
    if (ec == websocket::error::bad_frame_payload) return "Connection failed with close code 1007: " + ec.message();
    return std::nullopt;
  }

  // Walks the attempt from TLS set-up to reading. Failures of the attempt are caught here, so
  // control reaches the common end, where on_close follows a possible on_error.
  awaitable<void> session() {
    std::optional<int> closeStatus;
    std::string closeReason;
    try {
      setUpTls();
      ws_ = std::make_unique<Stream>(ioc_, ctx_);
      // A close() that came before the stream existed had nothing to shut, so it is honoured here.
      if (closing_) throw AttemptFailed{{"Connection closed", {}, {}, {}}};
      if (o_.proxy_host) {
        co_await connectTcp(*o_.proxy_host, o_.proxy_port);
        co_await proxyTunnel();
      } else {
        co_await connectTcp(o_.host, o_.port);
      }
      co_await handshake();
      if (closing_) throw AttemptFailed{{"Connection closed", {}, {}, {}}};
      // Set before on_open, so that the handler can already send from inside that event.
      open_ = true;
      lastPong_ = std::chrono::steady_clock::now();
      h_.on_open();
      net::co_spawn(ioc_, pingLoop(), net::detached);
      co_await readLoop();
    } catch (const AttemptFailed& f) {
      if (!failed_ && !(closing_ && !f.error.status)) {
        failed_ = true;
        h_.on_error(f.error);
      }
    } catch (const boost::system::system_error& e) {
      const auto ec = e.code();
      const bool normalClose = ec == websocket::error::closed;
      if (!normalClose && !failed_ && !closing_) {
        failed_ = true;
        std::string text = ec == beast::error::timeout ? std::string("Connection timed out") : e.code().message();
        // Depends on open_ still being true, so it has to come before the exchange below.
        if (const auto refused = refusedFrame(ec))
          text = *refused;
        else if (ec.category() == net::error::get_ssl_category() ||
                 ec.category() == net::ssl::error::get_stream_category())
          text = "TLS error: " + text;
        h_.on_error(WebSocketError{text, std::nullopt, {}, std::nullopt});
      }
    } catch (const std::exception& e) {
      if (!failed_) {
        failed_ = true;
        h_.on_error(WebSocketError{e.what(), std::nullopt, {}, std::nullopt});
      }
    }
    // Cleared before on_close, so a send from that event is refused. The close status is taken
    // only if the connection had been open and the peer gave a code.
    const bool wasOpen = open_.exchange(false);
    if (ws_ && wasOpen && ws_->reason().code != websocket::close_code::none) {
      closeStatus = static_cast<int>(ws_->reason().code);
      closeReason = std::string(ws_->reason().reason.c_str());
    }
    shut();
    h_.on_close(closeStatus, closeReason);
    // The attempt is over: timers still armed inside the stream (the
    // handshake time-out after a refused upgrade) must not hold up run().
    ioc_.stop();
  }

  WebSocketOptions o_;
  WebSocketHandler& h_;
  // Declared before the stream and the timers, which refer to it: they are built after it and
  // destroyed before it.
  net::io_context ioc_;
  net::ssl::context ctx_{net::ssl::context::tls_client};
  std::unique_ptr<Stream> ws_;
  net::steady_timer pingTimer_;
  std::unique_ptr<net::steady_timer> closeTimer_;
  std::deque<Pending> queue_;  // I/O thread only
  // True while a write is in flight; Beast allows just one at a time.
  bool writing_ = false;
  std::atomic<bool> open_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> finished_{false};  // run() has returned
  bool failed_ = false;  // an error event was delivered (I/O thread only)
  // Not atomic, since the control callback, session() and pingLoop() all run on the I/O thread.
  std::chrono::steady_clock::time_point lastPong_;
};

}  // namespace

std::unique_ptr<WebSocketConnection> make_websocket_connection(WebSocketOptions options, WebSocketHandler& handler) {
  return std::make_unique<BeastConnection>(std::move(options), handler);
}

}  // namespace zuvo::common::client

#pragma once
// Daemon mode's serving loop: bind the proxy's socket, serve until
// SIGINT/SIGTERM, remove the socket.
#include "vesk/core/error.hpp"
#include "vesk/proxy/http/client_limits.hpp"
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/http/peer_policy.hpp"
#include "vesk/proxy/http/routes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::proxy {

// The answers the serving loop does not give by itself: the routes that serve
// a document or wait on the upstream (Health, Discovery, Rpc, RawRpc,
// OpenRpc). Built once at start-up and shared by every connection task.
class Service {
  public:
    virtual ~Service() = default;
    // `request` carries its body in full for the routes that read one.
    // `client` is the connection it came on, watched for a hang-up while the
    // upstream is awaited.
    virtual boost::asio::awaitable<HttpResponse> answer(
        Route route, HttpRequest request,
        boost::asio::local::stream_protocol::socket& client) const = 0;
};

class MemoryBudget;

// Returns success only after a shutdown signal and the drain that follows it
// (see ClientLimits::shutdown_grace); an error when the socket cannot be bound.
// Accepted connections are handed to `loops` in turn (the caller's executor
// when none are given), and each runs on its loop to its end; each loop must
// be run by one thread. Request bodies are held in `budget` (none: no
// budget), which the service's upstream answers share. On SIGHUP, `on_hangup`
// is called (on the listener's strand) and serving goes on.
boost::asio::awaitable<vesk::Result<void>> serve(
    std::string listen, std::shared_ptr<const Service> service, ClientLimits limits,
    std::vector<boost::asio::any_io_executor> loops = {},
    std::shared_ptr<MemoryBudget> budget = nullptr, PeerPolicy peers = {},
    std::function<void()> on_hangup = {});

// The listening socket and the file it was bound to, told apart from any other
// file later put at the same path by its device and inode.
struct Listener {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Creates the socket file's parent directories, removes a stale socket and
// binds a listening, non-blocking, close-on-exec Unix socket at `path`, its
// file given `mode` (if any) before it listens. A failure's text names the
// path ("cannot bind <path>: <reason>").
vesk::Result<Listener> bind_listener(const std::string& path,
                                     std::optional<mode_t> mode = std::nullopt);

// Deletes the socket file at `path` if it is still the one `listener` was
// bound to: a file put there since, or another instance's socket that took
// the path over, stays. Errors are ignored.
void remove_own_socket(const std::string& path, const Listener& listener);

}  // namespace vesk::proxy

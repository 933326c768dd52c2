/*
 * Maps a route to its handler and returns that handler's awaitable for the caller to await; health
 * and discovery answers are built at once and wrapped to fit the same return type.
 */
#include "vesk/proxy/rpc/service.hpp"

#include "vesk/proxy/rpc/documents.hpp"
#include "vesk/proxy/rpc/endpoints.hpp"
#include "vesk/proxy/upstream/client_connection.hpp"

#include <utility>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

// Taken by value so that the response lives in the coroutine frame: the caller's temporary is gone
// before the awaitable is first resumed.
asio::awaitable<HttpResponse> answer_now(HttpResponse response) {
    co_return response;
}

class ProxyService final : public Service {
  public:
    explicit ProxyService(ProxyState state)
        : state_(std::make_shared<const ProxyState>(std::move(state))) {}

    // Each handler's awaitable is returned as it is: no coroutine frame here.
    asio::awaitable<HttpResponse> answer(
        Route route, HttpRequest request,
        asio::local::stream_protocol::socket& client) const override {
        // Built ahead of the switch because `request.memory` has to be read before a case moves
        // `request` away.
        const ClientConnection connection{&client, request.memory};
        switch (route) {
            case Route::Rpc:
                return jsonrpc_handler(state_, std::move(request), connection);
            case Route::RawRpc:
                return raw_rpc_handler(state_, std::move(request), connection);
            case Route::OpenRpc:
                return openrpc_handler(state_, connection);
            case Route::Health:
                return answer_now(health_handler());
            // Shares its answer with any route value that has no case.
            case Route::Discovery:
            default:
                return answer_now(local_discovery_handler());
        }
    }

  private:
    SharedState state_;
};

}  // namespace

std::shared_ptr<const Service> make_proxy_service(ProxyState state) {
    return std::make_shared<const ProxyService>(std::move(state));
}

}  // namespace vesk::proxy

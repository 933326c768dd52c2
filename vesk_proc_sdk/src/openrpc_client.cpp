/*
 * Forwards each manager call to a shared transport as a method name, a parameter record and a
 * deadline. The template argument of call() names the record expected as the result.
 * connect_socket probes the socket before it builds a client, while the constructor only stores
 * the path in a new transport.
 */
#include "vesk/proc_sdk/openrpc_client.hpp"

#include <utility>

namespace vesk::proc_sdk {

boost::asio::awaitable<RpcResult<VeskProcRPCAPIClient>> VeskProcRPCAPIClient::connect_socket(
    std::string socket_path, openrpc::CallDeadline until) {
    // The path is passed without a move, since the client built below still needs it.
    RpcResult<void> probed = co_await openrpc::probe_unix_socket(socket_path, until);
    if (!probed) {
        // The probe's result has no client type, so its error is carried over into one that does.
        co_return RpcResult<VeskProcRPCAPIClient>(boost::system::in_place_error, probed.error());
    }
    co_return VeskProcRPCAPIClient(std::move(socket_path));
}

VeskProcRPCAPIClient::VeskProcRPCAPIClient(std::string socket_path)
    : transport_(std::make_shared<openrpc::OpenRpcTransport>(std::move(socket_path))) {}

// Each call keeps the transport alive through its own reference, so a call
// outlives a client that is dropped while it runs.

boost::asio::awaitable<RpcResult<ServiceStatusOutput>> VeskProcRPCAPIClient::service_status(
    ServiceStatusInput in, Until until) {
    // The copy is made when the coroutine starts running, so the client must still exist then;
    // afterwards `this` is no longer used.
    auto transport = transport_;
    co_return co_await transport->call<ServiceStatusOutput>("service.status", std::move(in), until);
}

boost::asio::awaitable<RpcResult<ActionSetOutput>> VeskProcRPCAPIClient::action_set(
    ActionSetInput in, Until until) {
    auto transport = transport_;
    co_return co_await transport->call<ActionSetOutput>("action.set", std::move(in), until);
}

boost::asio::awaitable<RpcResult<ServiceSetOutput>> VeskProcRPCAPIClient::service_set(
    ServiceSetInput in, Until until) {
    auto transport = transport_;
    co_return co_await transport->call<ServiceSetOutput>("service.set", std::move(in), until);
}

boost::asio::awaitable<RpcResult<ServiceRestartOutput>> VeskProcRPCAPIClient::service_restart(
    ServiceStatusInput in, Until until) {
    auto transport = transport_;
    // Takes the same parameter record as service.status but expects a different result.
    co_return co_await transport->call<ServiceRestartOutput>("service.restart", std::move(in),
                                                             until);
}

boost::asio::awaitable<RpcResult<ServiceStopOutput>> VeskProcRPCAPIClient::service_stop(
    ServiceStopInput in, Until until) {
    auto transport = transport_;
    co_return co_await transport->call<ServiceStopOutput>("service.stop", std::move(in), until);
}

}  // namespace vesk::proc_sdk

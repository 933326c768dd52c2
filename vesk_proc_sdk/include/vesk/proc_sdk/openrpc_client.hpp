#pragma once
// The process manager's JSON-RPC interface, one call per method. Copies of a
// client share one transport, and so one id counter.
#include "vesk/openrpc/transport.hpp"
#include "vesk/proc_sdk/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vesk::proc_sdk {

using openrpc::RpcResult;

class VeskProcRPCAPIClient {
  public:
    // Connects to `socket_path` once, only to learn that the manager listens,
    // and returns a client bound to it.
    static boost::asio::awaitable<RpcResult<VeskProcRPCAPIClient>> connect_socket(
        std::string socket_path, openrpc::CallDeadline until = std::nullopt);

    // A client bound to `socket_path`, without contacting it.
    explicit VeskProcRPCAPIClient(std::string socket_path);

    // Each call ends with OpenRpcError::Timeout once `until` passes.
    using Until = openrpc::CallDeadline;
    boost::asio::awaitable<RpcResult<ServiceStatusOutput>> service_status(
        ServiceStatusInput in, Until until = std::nullopt);
    boost::asio::awaitable<RpcResult<ActionSetOutput>> action_set(ActionSetInput in,
                                                                  Until until = std::nullopt);
    boost::asio::awaitable<RpcResult<ServiceSetOutput>> service_set(ServiceSetInput in,
                                                                    Until until = std::nullopt);
    boost::asio::awaitable<RpcResult<ServiceRestartOutput>> service_restart(
        ServiceStatusInput in, Until until = std::nullopt);
    boost::asio::awaitable<RpcResult<ServiceStopOutput>> service_stop(ServiceStopInput in,
                                                                      Until until = std::nullopt);

    const openrpc::OpenRpcTransport& transport() const { return *transport_; }

  private:
    std::shared_ptr<openrpc::OpenRpcTransport> transport_;
};

}  // namespace vesk::proc_sdk

#pragma once
// The JSON-RPC 2.0 layer of the stand-in: one request body in, one answer body
// out, and the OpenRPC description of what it serves. No I/O here.
#include "store.hpp"

#include <boost/json/value.hpp>

#include <mutex>
#include <string>
#include <string_view>

namespace vesk::standin {

// The answer to one JSON-RPC request body: {"id", "jsonrpc", "result"} or
// {"error", "id", "jsonrpc"}, written compactly with members in key order.
// `id` echoes the request's (null when it has none or the body does not parse).
std::string handle_rpc_body(Store& store, std::string_view body);

// The OpenRPC document describing every served method and its parameters.
boost::json::value openrpc_document();

// The store shared by every connection, one call at a time.
class Service {
  public:
    std::string handle_rpc(std::string_view body) {
        const std::lock_guard lock(mutex_);
        return handle_rpc_body(store_, body);
    }

  private:
    std::mutex mutex_;
    Store store_;
};

}  // namespace vesk::standin

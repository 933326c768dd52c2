#pragma once
// The methods the stand-in serves: one table that both the dispatch and the
// OpenRPC description read, so the description cannot drift from the code.
#include "params.hpp"
#include "rpc_error.hpp"
#include "store.hpp"

#include <boost/json/value.hpp>

#include <span>
#include <string_view>

namespace vesk::standin {

inline constexpr std::string_view server_name = "vesk_embedder_server";
inline constexpr std::string_view server_version = "0.1.0";
inline constexpr std::size_t default_search_k = 10;

using MethodHandler = RpcResult (*)(Store&, const Args&);

struct MethodInfo {
    std::string_view name;
    std::string_view summary;
    std::span<const ParamInfo> params;
    MethodHandler handler;
};

// Every served method, in the order the description lists them.
std::span<const MethodInfo> served_methods();

// Runs one call on the store; unknown methods give -32601, bad arguments -32602.
RpcResult call_method(Store& store, std::string_view method, const boost::json::value& params);

}  // namespace vesk::standin

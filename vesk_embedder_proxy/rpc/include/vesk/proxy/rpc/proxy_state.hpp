#pragma once
#include "vesk/proxy/rpc/tenancy.hpp"
#include "vesk/proxy/upstream/upstream_limits.hpp"

#include <memory>
#include <string>

namespace vesk::proxy {

// What every handler may read. Built once at start-up and never changed; shared
// by the route table and every connection task.
struct ProxyState {
    std::string vesk_os_id;          // validated identifier, the namespace prefix
    std::string upstream;            // path of the upstream server's Unix socket
    UpstreamLimits upstream_limits;  // for the connector
    TenancyPolicy tenancy;           // strict mode, off by default
};

using SharedState = std::shared_ptr<const ProxyState>;

}  // namespace vesk::proxy

#pragma once
// The proxy's answers behind the serving loop: the service documents and the
// three handlers, over one tenant's state.
#include "vesk/proxy/http/server.hpp"
#include "vesk/proxy/rpc/proxy_state.hpp"

#include <memory>

namespace vesk::proxy {

std::shared_ptr<const Service> make_proxy_service(ProxyState state);

}  // namespace vesk::proxy

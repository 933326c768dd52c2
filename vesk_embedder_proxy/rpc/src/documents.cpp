/*
 * Answers 200 with a fresh string copy of the constant body on each call.
 */
#include "vesk/proxy/rpc/documents.hpp"

namespace vesk::proxy {

HttpResponse health_handler() {
    return json_response(200, std::string(health_body));
}

HttpResponse local_discovery_handler() {
    return json_response(200, std::string(discovery_body));
}

}  // namespace vesk::proxy

/*
 * Keeps both JSON bodies as compile-time constants; their handlers take no state and never contact
 * the upstream, so an "ok" status says nothing about it.
 */
#pragma once
// The two fixed service documents.
#include "vesk/proxy/http/message.hpp"

#include <string_view>

namespace vesk::proxy {

inline constexpr std::string_view health_body =
    R"({"service":"vesk_embedder_proxy","status":"ok","version":"0.5.0"})";

// Its version is written separately from the one in health_body, so editing one leaves the other
// unchanged.
inline constexpr std::string_view discovery_body =
    "{\n"
    "  \"protocol\": \"openrpc\",\n"
    "  \"name\": \"vesk_embedder_proxy\",\n"
    "  \"title\": \"Vesk Embedder Proxy\",\n"
    "  \"version\": \"0.1.0\",\n"
    "  \"description\": \"Namespace-isolating proxy for vesk_embedder_server. Transparently "
    "prepends a vesk_os_id prefix to every namespace for multi-tenant isolation.\",\n"
    "  \"socket\": \"rpc\"\n"
    "}\n";

HttpResponse health_handler();
HttpResponse local_discovery_handler();

}  // namespace vesk::proxy

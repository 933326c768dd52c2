/*
 * Maps a request's path and method to a reply: bodies posted to / go to the Service, and the two
 * GET paths are answered with ready text. The path is tested before the method, so a known path
 * with the wrong method gets 405 and an unknown path 404.
 */
#include "routes.hpp"

#include "vesk/core/json.hpp"

namespace vesk::standin {
namespace {

constexpr std::string_view json_type = "application/json";

HttpReply json_reply(std::string body) {
    return HttpReply{200, std::string(json_type), std::move(body)};
}

}  // namespace

Routes::Routes(Service& service)
    : service_(service), openrpc_text_(vesk::json::to_sorted_string(openrpc_document())) {}

HttpReply Routes::answer(const RequestHead& head, std::string_view body) const {
    std::string_view path = head.target;
    // Drops the query, so "/health?x=1" is matched as "/health". Without a question mark find
    // gives npos, and the whole target is kept.
    path = path.substr(0, path.find('?'));
    if (path == "/") {
        if (head.method != "POST")
            return text_reply(405, "use POST for JSON-RPC calls");
        return json_reply(service_.handle_rpc(body));
    }
    if (path == "/openrpc.json" || path == "/health") {
        if (head.method != "GET")
            return text_reply(405, "use GET");
        return json_reply(path == "/health" ? std::string(R"({"status":"ok"})") : openrpc_text_);
    }
    return text_reply(404, "not found");
}

}  // namespace vesk::standin

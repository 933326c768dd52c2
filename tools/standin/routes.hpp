#pragma once
// What the stand-in answers on which path: POST / takes JSON-RPC calls,
// GET /openrpc.json describes them, GET /health is a liveness probe.
#include "dispatch.hpp"
#include "http.hpp"

#include <string>
#include <string_view>

namespace vesk::standin {

class Routes {
  public:
    explicit Routes(Service& service);

    HttpReply answer(const RequestHead& head, std::string_view body) const;

    const std::string& openrpc_text() const { return openrpc_text_; }

  private:
    Service& service_;
    std::string openrpc_text_;  // written once: the description never changes
};

}  // namespace vesk::standin

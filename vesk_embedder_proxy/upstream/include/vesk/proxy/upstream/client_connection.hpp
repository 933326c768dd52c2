#pragma once
// The connection a client's request came on, as the upstream connector sees it:
// while the upstream is awaited, the connector also waits for this connection
// to hang up, so that a request nobody waits for any more does not hold an
// upstream connection open. Passed by value; none (the default) means nobody
// is watched.
#include <boost/asio/local/stream_protocol.hpp>

namespace vesk::proxy {

class MemoryShare;

struct ClientConnection {
    boost::asio::local::stream_protocol::socket* socket = nullptr;
    // The request's share of the memory budget, which the answer's buffer
    // grows in; none: the answer is read without asking the budget.
    MemoryShare* memory = nullptr;
};

}  // namespace vesk::proxy

#pragma once
// One client connection as the listener and the connection driver share it.
// Everything here but `place` (the listener's, under its lock) is touched
// only on the connection's event loop, which one thread runs: by its task, by
// its deadline, and by what the drain posts to it.
#include "vesk/proxy/http/deadline.hpp"

#include "vesk/proxy/http/client_limits.hpp"
#include "vesk/proxy/http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

namespace vesk::proxy {

class MemoryBudget;

// What the connection is doing, as the drain after a shutdown signal sees it.
enum class ConnectionState : std::uint8_t {
    busy,        // reading or writing a request
    idle,        // waiting for the first byte of a request
    lingering,   // answered for the last time, reading what the client still sends
    in_service,  // waiting for the service's answer (the upstream)
};

struct Connection {
    using Socket = boost::asio::local::stream_protocol::socket;

    Connection(Socket s, boost::asio::any_io_executor l)
        : socket(std::move(s)), loop(l), deadline(l) {}

    Socket socket;
    boost::asio::any_io_executor loop;
    Deadline deadline;
    ConnectionState state = ConnectionState::busy;
    // A shutdown signal came: no request after the one in flight.
    bool draining = false;
    // A time limit passed or the grace period ran out; the task ends.
    bool cut_off = false;
    // The client socket's send buffer as last read or set, in bytes; zero
    // until an answer large enough to need it has been written.
    std::size_t send_buffer_bytes = 0;
    std::list<std::shared_ptr<Connection>>::iterator place;  // in the listener's list

    // A time limit passed.
    void on_deadline();
    // Ends the connection: both directions are shut, so that the operation
    // pending now and any later one fail at once. A wait on the service sees
    // its client gone and ends the upstream call as if the client had left
    // (it is not cancelled, which the service would report as its own
    // failure).
    void end();
};

// Serves the connection's requests until it closes; the caller gives up its
// place afterwards.
boost::asio::awaitable<void> drive_connection(std::shared_ptr<Connection> c,
                                              std::shared_ptr<const Service> service,
                                              ClientLimits limits,
                                              std::shared_ptr<MemoryBudget> budget);

}  // namespace vesk::proxy

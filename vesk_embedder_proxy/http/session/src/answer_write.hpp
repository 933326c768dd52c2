#pragma once
// Writes answers on a connection: the head, built into one buffer reused from
// answer to answer, and the body, in one gather write, uncopied.
#include "connection.hpp"

#include "vesk/proxy/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vesk::proxy {

// How an answer goes out.
struct AnswerForm {
    unsigned version = 11;   // 10 or 11, as the request had it
    bool keep_alive = true;  // else the head says the connection closes
    bool head_only = false;  // a HEAD answer: the GET answer's head, no body
};

class AnswerWriter {
  public:
    // Writes `response`; every call that hands the kernel some bytes moves
    // the connection's deadline by `send_timeout`. False when the connection
    // failed (logged).
    boost::asio::awaitable<bool> write(const std::shared_ptr<Connection>& c,
                                       std::chrono::milliseconds send_timeout,
                                       const HttpResponse& response, AnswerForm form);
    // `100 Continue`, which a client that sent `Expect: 100-continue` waits
    // for before it sends the body. False when the connection failed.
    boost::asio::awaitable<bool> write_continue(const std::shared_ptr<Connection>& c,
                                                std::chrono::milliseconds send_timeout);

  private:
    std::string head_text_;
};

}  // namespace vesk::proxy

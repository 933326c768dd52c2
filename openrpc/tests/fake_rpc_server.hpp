#pragma once
// A strict fake JSON-RPC server for tests: it listens on a Unix socket, takes
// one request per connection (head plus Content-Length body), records it byte
// for byte, writes the raw answer its responder gives and closes. It runs on
// its own thread with blocking sockets, so a test drives the client on an
// io_context of its own.
#include <boost/asio/awaitable.hpp>

#include <atomic>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

struct RecordedRequest {
    std::string raw;   // exactly as received
    std::string head;  // up to and including the blank line
    std::string body;
};

// The bytes to send back, or nullopt to close the connection without a word.
using Responder = std::function<std::optional<std::string>(const RecordedRequest&)>;

// Given as the answer, it makes the server keep the connection open and say
// nothing until the client leaves (or the server goes).
inline const std::string silence{"\0silence", 8};

class FakeRpcServer {
  public:
    FakeRpcServer(std::string socket_path, Responder responder);
    ~FakeRpcServer();
    FakeRpcServer(const FakeRpcServer&) = delete;
    FakeRpcServer& operator=(const FakeRpcServer&) = delete;

    const std::string& path() const { return path_; }
    std::vector<RecordedRequest> requests() const;
    // Writes answers in pieces of `bytes`, pausing between them, so that the
    // client has to read them in many parts. 0 (the default) writes at once.
    void set_piece_size(std::size_t bytes) { piece_size_ = bytes; }

  private:
    void serve();
    void handle(int fd);
    void hold(int fd);

    std::string path_;
    Responder responder_;
    int listen_fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::atomic<std::size_t> piece_size_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A complete HTTP/1.1 answer with Content-Length and `Connection: close`.
std::string http_answer(unsigned status, std::string_view reason, std::string_view body);
// A 200 answer carrying {"jsonrpc":"2.0","result":<result_json>,"id":<id>}.
std::string rpc_result_answer(std::string_view result_json, std::uint64_t id = 1);
// A 200 answer carrying a JSON-RPC error object.
std::string rpc_error_answer(std::int64_t code, std::string_view message, std::uint64_t id = 1);

// A fresh directory under /tmp, short enough for socket paths; removed with
// the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Runs `task` on a fresh single-threaded io_context until it is done;
// exceptions are rethrown here.
void run_to_completion(boost::asio::awaitable<void> task);

// Starts every task on one fresh io_context, then runs them all to the end.
void run_all_together(std::vector<boost::asio::awaitable<void>> tasks);

template <class R>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<R> task, std::optional<R>* out) {
    out->emplace(co_await std::move(task));
}

template <class R>
R run_sync(boost::asio::awaitable<R> task) {
    std::optional<R> out;
    run_to_completion(store_into(std::move(task), &out));
    return std::move(*out);
}

}  // namespace vesk::testing

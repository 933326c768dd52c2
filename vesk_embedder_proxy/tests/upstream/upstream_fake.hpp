#pragma once
// A scripted fake upstream on a Unix socket in a fresh temporary directory, for
// the connector's and the handlers' tests. One thread serves the script's
// answers in order, one connection each, and records every request's bytes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::proxy::testing {

struct ScriptedAnswer {
    enum class After { Close, HoldUntilPeerCloses };
    enum class Before { ReadRequest, CloseUnread };

    // Written in order, with a short pause after each piece so that the
    // connector meets them in separate reads.
    std::vector<std::string> pieces;
    Before before = Before::ReadRequest;
    After after = After::Close;
};

// An answer written in one piece.
ScriptedAnswer answer(std::string bytes);
// `bytes` split at `offset`, written as two pieces.
ScriptedAnswer split_answer(const std::string& bytes, std::size_t offset);
// A complete answer: status line, the given headers, the blank line, the body.
std::string http_answer(std::string_view body, std::string_view status = "200 OK",
                        std::string_view headers = "Content-Type: application/json\r\n");

class FakeUpstream {
  public:
    explicit FakeUpstream(std::vector<ScriptedAnswer> script);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    const std::string& path() const { return path_; }
    // The requests received so far, each as its exact bytes.
    std::vector<std::string> requests() const;
    // Waits until `count` requests have been recorded.
    bool wait_for_requests(std::size_t count, std::chrono::seconds timeout);
    // Waits until a held connection has been closed by the connector.
    bool wait_for_peer_close(std::chrono::seconds timeout);

  private:
    void serve(std::vector<ScriptedAnswer> script);
    void serve_one(int fd, const ScriptedAnswer& answer);

    std::string dir_;
    std::string path_;
    int listen_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::size_t peer_closes_ = 0;
    std::thread thread_;
};

// A path where nothing listens (its directory does not exist).
std::string missing_socket_path();

}  // namespace vesk::proxy::testing

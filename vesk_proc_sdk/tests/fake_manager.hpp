#pragma once
// A scripted process manager for tests: the strict fake server answering the
// five methods. Status answers are played in order, the last one repeating;
// every other method has a default answer that a test may replace. Every
// call is recorded with its parameters as written on the wire.
#include "fake_rpc_server.hpp"
#include "vesk/proc_sdk/lifecycle.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::testing {

struct ManagerCall {
    std::string method;
    std::string params;  // compact, members in the order received
};

class FakeManager {
  public:
    explicit FakeManager(std::string socket_path);

    // Results of "service.status", as JSON texts, or whole HTTP answers.
    void script_status(std::vector<std::string> results);
    // The whole HTTP answer to `method`, e.g. rpc_error_answer(...).
    void answer(const std::string& method, std::string http_answer);
    // `method` is received and then never answered; for "service.status"
    // from its `from_call`-th call on (counting from 0).
    void never_answer(const std::string& method, std::size_t from_call = 0);
    // Every answer waits this long before it is written.
    void delay_answers(std::chrono::milliseconds delay);

    std::vector<ManagerCall> calls() const;
    std::vector<std::string> methods() const;
    const std::string& path() const { return server_->path(); }

  private:
    std::optional<std::string> respond(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::size_t next_status_ = 0;
    std::map<std::string, std::string> answers_;
    std::map<std::string, std::size_t> silent_from_;
    std::map<std::string, std::size_t> seen_;
    std::chrono::milliseconds delay_{0};
    std::vector<ManagerCall> calls_;
    std::unique_ptr<FakeRpcServer> server_;  // last: stops before the state goes
};

// A clock that stands still until the waits sleep; each sleep moves it on.
// Standing still, it cannot say when a deadline falls in real time, so each
// call to the manager gets a fixed real time instead: ample by default, short
// for the tests of a manager that never answers.
class FakeClock final : public proc_sdk::PollClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override;
    std::chrono::steady_clock::time_point call_deadline(
        std::chrono::steady_clock::time_point) const override {
        return std::chrono::steady_clock::now() + call_time_;
    }
    int sleeps() const { return sleeps_; }
    void set_call_time(std::chrono::milliseconds t) { call_time_ = t; }

  private:
    mutable std::chrono::steady_clock::time_point now_{};
    mutable int sleeps_ = 0;
    std::chrono::milliseconds call_time_{std::chrono::seconds(20)};
};

}  // namespace vesk::testing

/*
 * Plays the manager's side of the RPC calls from tables that a test can change while the server
 * runs. Each request passes through respond, which records it, then decides whether to stay
 * silent, waits if a delay is set, and picks the answer. One mutex guards the tables, the counters
 * and the record of calls.
 */
#include "fake_manager.hpp"

#include "vesk/core/json.hpp"

#include <boost/json/parse.hpp>

#include <thread>

namespace vesk::testing {

FakeManager::FakeManager(std::string socket_path) {
    answers_["action.set"] = rpc_result_answer(R"({"ok":true})");
    answers_["service.set"] = rpc_result_answer(R"({"ok":true})");
    answers_["service.restart"] = rpc_result_answer(R"({"ok":true,"job_id":1})");
    answers_["service.stop"] = rpc_result_answer(R"({"ok":true,"cancelled":0})");
    statuses_ = {"{}"};
    // Created last because the callback reads the tables filled above.
    server_ = std::make_unique<FakeRpcServer>(
        std::move(socket_path), [this](const RecordedRequest& r) { return respond(r); });
}

// Restarts the playback, but recorded calls and the per-method counts carry on. The list must not
// be empty, or the lookup in respond throws.
void FakeManager::script_status(std::vector<std::string> results) {
    std::lock_guard lock(mutex_);
    statuses_ = std::move(results);
    next_status_ = 0;
}

void FakeManager::answer(const std::string& method, std::string http_answer) {
    std::lock_guard lock(mutex_);
    answers_[method] = std::move(http_answer);
}

// The count runs from the construction of the fake, so calls made before this one are included.
void FakeManager::never_answer(const std::string& method, std::size_t from_call) {
    std::lock_guard lock(mutex_);
    silent_from_[method] = from_call;
}

void FakeManager::delay_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<ManagerCall> FakeManager::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeManager::methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
        out.push_back(c.method);
    return out;
}

std::optional<std::string> FakeManager::respond(const RecordedRequest& request) {
    const boost::json::value body = boost::json::parse(request.body);
    const std::string method(body.at("method").as_string());
    std::unique_lock lock(mutex_);
    // Recorded before the silence check, so a call that never gets an answer still shows up in
    // calls().
    calls_.push_back(ManagerCall{method, vesk::json::to_ordered_string(body.at("params"))});
    const std::size_t seen = seen_[method]++;
    if (auto silent = silent_from_.find(method);
        silent != silent_from_.end() && seen >= silent->second) {
        return silence;
    }
    if (delay_.count() != 0) {
        const auto delay = delay_;
        // Sleeping without the lock keeps calls() and the setters usable meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    if (method == "service.status") {
        // With two results, calls 0, 1 and 2 get results 0, 1 and 1.
        const std::string& result = statuses_.at(std::min(next_status_, statuses_.size() - 1));
        ++next_status_;
        if (result.rfind("HTTP/", 0) == 0)
            return result;  // a whole answer
        return rpc_result_answer(result);
    }
    auto it = answers_.find(method);
    if (it == answers_.end())
        return rpc_error_answer(-32601, "Method not found");
    return it->second;
}

// Returns without any real wait. The clock moves when the coroutine is awaited, not when sleep is
// called.
boost::asio::awaitable<void> FakeClock::sleep(std::chrono::milliseconds d) const {
    now_ += d;
    ++sleeps_;
    co_return;
}

}  // namespace vesk::testing

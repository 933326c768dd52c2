#pragma once
// For the tests of --start and --stop: the process environment as a case
// wants it, a fake manager on a short socket path, and the definitions as
// they must reach the manager.
#include "fake_manager.hpp"
#include "vesk/proxy/cli/self_service.hpp"
#include "vesk/proxy/cli/service_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vesk::proxy::testing {

using vesk::testing::FakeManager;
using vesk::testing::run_sync;
using vesk::testing::TempDir;

inline std::string error_of(const vesk::Result<void>& r) {
    return r.has_value() ? "<success>" : r.error().text;
}

// Sets the variables the modes read for one test, and restores them after.
// Every variable --start carries to the service that the case does not name
// is unset meanwhile, so the environment sent is the case's alone.
class ScopedEnv {
  public:
    explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
        for (const EnvEntry& e : process_env_entries()) {
            if (is_carried(e.name))
                values.emplace(e.name, std::nullopt);
        }
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class ModesTest : public ::testing::Test {
  protected:
    TempDir dir_;
    FakeManager manager_{dir_.file("m.sock")};

    struct Captured {
        vesk::Result<void> outcome;
        std::string out;
    };

    Captured start(std::string id, std::string upstream, std::string listen) {
        ::testing::internal::CaptureStdout();
        auto outcome = run_sync(self_start(std::move(id), std::move(upstream), std::move(listen)));
        return Captured{std::move(outcome), ::testing::internal::GetCapturedStdout()};
    }
    Captured start(StartRequest request) {
        ::testing::internal::CaptureStdout();
        auto outcome = run_sync(self_start(std::move(request)));
        return Captured{std::move(outcome), ::testing::internal::GetCapturedStdout()};
    }
    Captured stop() {
        ::testing::internal::CaptureStdout();
        auto outcome = run_sync(self_stop());
        return Captured{std::move(outcome), ::testing::internal::GetCapturedStdout()};
    }
};

// The "action.set" parameters --start sends; `env_json` is the action's
// `env` member as written ({"HOME":"/home/u"}), empty when it has none.
inline std::string expected_action_set(const std::string& script, const std::string& socket,
                                       const std::string& env_json = "") {
    return std::string(R"({"spec":{)") + (env_json.empty() ? "" : R"("env":)" + env_json + ",") +
           R"("health_checks":[{"action":"vesk_embedder_proxy","health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":3000,"timeout_ms":5000},"openrpc_socket":")" +
           socket + R"("}],"interpreter":"exec","is_process":true,"kill_other":{"socket":[")" +
           socket +
           R"("]},"name":"vesk_embedder_proxy","retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,"start_timeout_ms":30000},"script":")" +
           script + R"(","stop_signal":"SIGTERM","stop_timeout_ms":10000}})";
}

inline const std::string expected_service_set =
    R"({"config":{"context_name":"core","service":{"actions":["vesk_embedder_proxy"],"class":"user","description":"Vesk Embedder - namespace-isolating proxy for vesk_embedder_server","name":"vesk_embedder_proxy","status":"start"}}})";

}  // namespace vesk::proxy::testing

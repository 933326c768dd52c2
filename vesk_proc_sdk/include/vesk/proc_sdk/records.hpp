#pragma once
// The records exchanged with the process manager, as JSON-RPC parameters and
// results. Every record is written with its members in the order declared
// here (the definition records are alphabetical, the parameter records put
// `name` or `spec` first); an absent optional member is left out, never null.
// Integers are signed 64-bit.
#include "vesk/core/error.hpp"
#include "vesk/core/json.hpp"
#include "vesk/openrpc/transport.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::proc_sdk {

using Strings = std::vector<std::string>;
using openrpc::JsonTag;

// ---- parameter records ----

// Params of "service.status" and of "service.restart".
struct ServiceStatusInput {
    std::string name;
    std::optional<std::string> context;
};

// Params of "service.stop".
struct ServiceStopInput {
    std::string name;
    std::optional<std::string> context;
    std::optional<bool> remove_jobs;
};

struct ServiceDependencies {
    std::optional<Strings> after;
    std::optional<Strings> conflicts;
    std::optional<Strings> requires_;  // written as "requires"
    std::optional<Strings> wants;
};

struct ServiceSpec {
    std::optional<Strings> actions;
    std::optional<std::string> class_;  // written as "class"
    std::optional<bool> critical;
    std::optional<ServiceDependencies> dependencies;
    std::optional<std::string> description;
    std::string name;
    std::optional<std::string> status;
};

struct ServiceConfig {
    std::string context_name;
    ServiceSpec service;
};

// Params of "service.set".
struct ServiceSetInput {
    ServiceConfig config;
};

struct AiConfig {
    std::optional<std::int64_t> max_tokens;
    std::optional<std::string> model;
    std::optional<std::string> system_prompt;
    std::optional<double> temperature;
};

struct ActionDep {
    std::string action;
    std::optional<std::string> dep_type;
};

struct HealthCheckPolicy {
    std::optional<std::int64_t> interval_ms;
    std::optional<std::int64_t> retries;
    std::optional<std::int64_t> start_period_ms;
    std::optional<std::int64_t> timeout_ms;
};

struct HealthCheck {
    std::optional<std::string> action;
    std::optional<HealthCheckPolicy> health_check_policy;
    std::optional<std::string> http_url;
    std::optional<std::string> openrpc_http_url;
    std::optional<std::string> openrpc_socket;
    std::optional<std::int64_t> tcp_port;
};

struct KillOther {
    std::optional<std::string> action;
    std::optional<std::vector<std::int64_t>> port;
    std::optional<Strings> process_filters;
    std::optional<Strings> socket;
};

struct RetryPolicy {
    std::optional<bool> backoff;
    std::optional<std::int64_t> delay_ms;
    std::optional<std::int64_t> max_attempts;
    std::optional<std::int64_t> max_delay_ms;
    std::optional<std::int64_t> stability_period_ms;
    std::optional<std::int64_t> start_timeout_ms;
};

struct SchedulePolicy {
    std::optional<std::string> cron;
    std::optional<std::int64_t> end_time;
    std::optional<std::int64_t> interval_ms;
    std::optional<std::int64_t> nr_of_instances;
    std::optional<std::int64_t> start_time;
};

struct ActionSpec {
    std::optional<AiConfig> ai_config;
    std::optional<std::vector<ActionDep>> depends_on;
    std::optional<std::string> description;
    std::optional<std::string> dir;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::vector<HealthCheck>> health_checks;
    std::optional<std::string> input_schema;
    std::optional<std::string> interpreter;
    std::optional<bool> is_process;
    std::optional<KillOther> kill_other;
    std::optional<std::int64_t> log_level_max;
    std::string name;
    std::optional<RetryPolicy> retry_policy;
    std::optional<SchedulePolicy> schedule_policy;
    std::string script;
    std::optional<std::string> stop_signal;
    std::optional<std::int64_t> stop_timeout_ms;
    std::optional<Strings> tags;
    std::optional<std::int64_t> timeout_ms;
    std::optional<bool> tty;
};

// Params of "action.set".
struct ActionSetInput {
    ActionSpec spec;
    std::optional<std::string> context;
};

// ---- result records ----

struct ActionSetOutput {
    bool ok = false;
};

struct ServiceSetOutput {
    bool ok = false;
};

struct ServiceStopOutput {
    bool ok = false;
    std::int64_t cancelled = 0;
};

struct ServiceRestartOutput {
    bool ok = false;
    std::int64_t job_id = 0;
};

struct ServiceStatusOutput {
    std::optional<std::int64_t> current_run_id;
    std::optional<std::string> name;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> restarts;
    std::optional<std::string> state;
};

// ---- JSON form ----

boost::json::value to_json(const ServiceStatusInput& r);
boost::json::value to_json(const ServiceStopInput& r);
boost::json::value to_json(const ServiceDependencies& r);
boost::json::value to_json(const ServiceSpec& r);
boost::json::value to_json(const ServiceConfig& r);
boost::json::value to_json(const ServiceSetInput& r);
boost::json::value to_json(const AiConfig& r);
boost::json::value to_json(const ActionDep& r);
boost::json::value to_json(const HealthCheckPolicy& r);
boost::json::value to_json(const HealthCheck& r);
boost::json::value to_json(const KillOther& r);
boost::json::value to_json(const RetryPolicy& r);
boost::json::value to_json(const SchedulePolicy& r);
boost::json::value to_json(const ActionSpec& r);
boost::json::value to_json(const ActionSetInput& r);

// Results are written too: by the stand-in manager and by test doubles.
boost::json::value to_json(const ActionSetOutput& r);
boost::json::value to_json(const ServiceSetOutput& r);
boost::json::value to_json(const ServiceStopOutput& r);
boost::json::value to_json(const ServiceRestartOutput& r);
boost::json::value to_json(const ServiceStatusOutput& r);

// Result decoding: an object (unknown members ignored, an optional member
// holding null counts as absent) or an array of the members in declared
// order. The error text names the missing or mistyped member.
vesk::Result<ActionSetOutput> from_json(const boost::json::value& v, JsonTag<ActionSetOutput>);
vesk::Result<ServiceSetOutput> from_json(const boost::json::value& v, JsonTag<ServiceSetOutput>);
vesk::Result<ServiceStopOutput> from_json(const boost::json::value& v, JsonTag<ServiceStopOutput>);
vesk::Result<ServiceRestartOutput> from_json(const boost::json::value& v,
                                             JsonTag<ServiceRestartOutput>);
vesk::Result<ServiceStatusOutput> from_json(const boost::json::value& v,
                                            JsonTag<ServiceStatusOutput>);

// The compact text of a record, as it goes on the wire.
template <class Record>
std::string to_json_text(const Record& r) {
    return vesk::json::to_ordered_string(to_json(r));
}

}  // namespace vesk::proc_sdk

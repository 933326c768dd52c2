// The JSON form of the process-manager records: objects built member by member
// in declared order, optional members only when present.
#include "vesk/proc_sdk/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <string_view>

namespace vesk::proc_sdk {
namespace {

namespace json = boost::json;

// The scalar overloads, and those for std containers, must be declared above Members. Its
// templates find to_json for built-in and std types only by lookup at the point of definition,
// while record types are found later through their own namespace.
json::value to_json(const std::string& s) {
    return json::string(s);
}
// Without an exact match for bool, the argument would convert equally well to std::int64_t and to
// double, and the call would be ambiguous.
json::value to_json(bool b) {
    return b;
}
// An integer member of another width, such as a 32-bit one, would be ambiguous among the bool,
// std::int64_t and double overloads, so it needs a cast or an overload of its own.
json::value to_json(std::int64_t i) {
    return i;
}
json::value to_json(double d) {
    return d;
}  // the writer puts ".0" on whole numbers

template <class T>
json::value to_json(const std::vector<T>& items);

// std::map iterates in key order, so the members come out sorted whatever the order of insertion:
// B=2 then A=1 gives {"A":"1","B":"2"}. An empty map gives {}.
json::value to_json(const std::map<std::string, std::string>& m) {
    json::object out;
    for (const auto& [k, v] : m)
        out.emplace(k, json::string(v));
    return out;
}

// Keeps the vector's order and converts each item through the overload for its type, so lists of
// records and lists of strings share this code. An empty vector gives [], which is not the same as
// leaving the member out.
template <class T>
json::value to_json(const std::vector<T>& items) {
    json::array out;
    out.reserve(items.size());
    for (const T& item : items)
        out.push_back(to_json(item));
    return out;
}

// Appends members in call order; an absent optional is skipped.
class Members {
  public:
    // emplace does not overwrite, so if a key is given twice the first value stays. Returning the
    // object lets a whole record be written as one chained expression on a temporary.
    template <class T>
    Members& required(std::string_view key, const T& value) {
        object_.emplace(key, to_json(value));
        return *this;
    }
    // Absent means that no key is written, not a null. Only presence counts: an optional holding
    // an empty string, false or 0 is still written.
    template <class T>
    Members& optional(std::string_view key, const std::optional<T>& value) {
        if (value)
            object_.emplace(key, to_json(*value));
        return *this;
    }
    // Moves the object out, so this must be the last call on a Members. The value returned does
    // not depend on the temporary builder, which dies at the end of the expression.
    json::value done() { return std::move(object_); }

  private:
    json::object object_;
};

}  // namespace

// With no context this gives {"name":"svc"}, the exact text that the lifecycle tests expect for a
// status query.
json::value to_json(const ServiceStatusInput& r) {
    return Members().required("name", r.name).optional("context", r.context).done();
}

json::value to_json(const ServiceStopInput& r) {
    return Members()
        .required("name", r.name)
        .optional("context", r.context)
        .optional("remove_jobs", r.remove_jobs)
        .done();
}

// With no list set this gives {}. ServiceSpec writes the "dependencies" member whenever its
// optional is present, so leaving out an empty object is up to whoever fills the record.
json::value to_json(const ServiceDependencies& r) {
    return Members()
        .optional("after", r.after)
        .optional("conflicts", r.conflicts)
        .optional("requires", r.requires_)
        .optional("wants", r.wants)
        .done();
}

// The call order is the member order on the wire, and the builder tests compare whole texts, so
// the required name stands among the optional members and not first. The key is "class" while the
// field is class_, since class is a C++ keyword.
json::value to_json(const ServiceSpec& r) {
    return Members()
        .optional("actions", r.actions)
        .optional("class", r.class_)
        .optional("critical", r.critical)
        .optional("dependencies", r.dependencies)
        .optional("description", r.description)
        .required("name", r.name)
        .optional("status", r.status)
        .done();
}

// The nested spec goes through its own to_json, giving for example
// {"context_name":"ctx","service":{"name":"svc"}}.
json::value to_json(const ServiceConfig& r) {
    return Members().required("context_name", r.context_name).required("service", r.service).done();
}

json::value to_json(const ServiceSetInput& r) {
    return Members().required("config", r.config).done();
}

json::value to_json(const AiConfig& r) {
    return Members()
        .optional("max_tokens", r.max_tokens)
        .optional("model", r.model)
        .optional("system_prompt", r.system_prompt)
        .optional("temperature", r.temperature)
        .done();
}

json::value to_json(const ActionDep& r) {
    return Members().required("action", r.action).optional("dep_type", r.dep_type).done();
}

json::value to_json(const HealthCheckPolicy& r) {
    return Members()
        .optional("interval_ms", r.interval_ms)
        .optional("retries", r.retries)
        .optional("start_period_ms", r.start_period_ms)
        .optional("timeout_ms", r.timeout_ms)
        .done();
}

// Nothing here makes the kinds of check exclusive: each member that is set is written, and a
// record with none set becomes {}.
json::value to_json(const HealthCheck& r) {
    return Members()
        .optional("action", r.action)
        .optional("health_check_policy", r.health_check_policy)
        .optional("http_url", r.http_url)
        .optional("openrpc_http_url", r.openrpc_http_url)
        .optional("openrpc_socket", r.openrpc_socket)
        .optional("tcp_port", r.tcp_port)
        .done();
}

json::value to_json(const KillOther& r) {
    return Members()
        .optional("action", r.action)
        .optional("port", r.port)
        .optional("process_filters", r.process_filters)
        .optional("socket", r.socket)
        .done();
}

// Numbers are written as they are held, with no range check and no default filled in for an absent
// member.
json::value to_json(const RetryPolicy& r) {
    return Members()
        .optional("backoff", r.backoff)
        .optional("delay_ms", r.delay_ms)
        .optional("max_attempts", r.max_attempts)
        .optional("max_delay_ms", r.max_delay_ms)
        .optional("stability_period_ms", r.stability_period_ms)
        .optional("start_timeout_ms", r.start_timeout_ms)
        .done();
}

json::value to_json(const SchedulePolicy& r) {
    return Members()
        .optional("cron", r.cron)
        .optional("end_time", r.end_time)
        .optional("interval_ms", r.interval_ms)
        .optional("nr_of_instances", r.nr_of_instances)
        .optional("start_time", r.start_time)
        .done();
}

// Only name and script are required, so the smallest action is {"name":"a1","script":"run 1"}.
// Nested records and lists such as retry_policy and health_checks convert through their own
// overloads.
json::value to_json(const ActionSpec& r) {
    return Members()
        .optional("ai_config", r.ai_config)
        .optional("depends_on", r.depends_on)
        .optional("description", r.description)
        .optional("dir", r.dir)
        .optional("env", r.env)
        .optional("health_checks", r.health_checks)
        .optional("input_schema", r.input_schema)
        .optional("interpreter", r.interpreter)
        .optional("is_process", r.is_process)
        .optional("kill_other", r.kill_other)
        .optional("log_level_max", r.log_level_max)
        .required("name", r.name)
        .optional("retry_policy", r.retry_policy)
        .optional("schedule_policy", r.schedule_policy)
        .required("script", r.script)
        .optional("stop_signal", r.stop_signal)
        .optional("stop_timeout_ms", r.stop_timeout_ms)
        .optional("tags", r.tags)
        .optional("timeout_ms", r.timeout_ms)
        .optional("tty", r.tty)
        .done();
}

json::value to_json(const ActionSetInput& r) {
    return Members().required("spec", r.spec).optional("context", r.context).done();
}

json::value to_json(const ActionSetOutput& r) {
    return Members().required("ok", r.ok).done();
}

json::value to_json(const ServiceSetOutput& r) {
    return Members().required("ok", r.ok).done();
}

// This member order matches stop_members in the decoder, where the array form depends on position.
json::value to_json(const ServiceStopOutput& r) {
    return Members().required("ok", r.ok).required("cancelled", r.cancelled).done();
}

json::value to_json(const ServiceRestartOutput& r) {
    return Members().required("ok", r.ok).required("job_id", r.job_id).done();
}

// No member is required, so a status about which nothing is known is written as {}.
json::value to_json(const ServiceStatusOutput& r) {
    return Members()
        .optional("current_run_id", r.current_run_id)
        .optional("name", r.name)
        .optional("pid", r.pid)
        .optional("restarts", r.restarts)
        .optional("state", r.state)
        .done();
}

}  // namespace vesk::proc_sdk

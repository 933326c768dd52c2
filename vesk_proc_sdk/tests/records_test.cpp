/*
 * Checks the exact JSON text written for the SDK's records, and how result records are read back
 * from JSON. One table pairs a stored writer call with the bytes it must give; a second pairs a
 * decoder and its input with the error text it must give. The plain tests between them cover
 * successful reads, from objects keyed by member name and from arrays read by position. The last
 * test sends failing results through the transport's own decoder, where the reader's text arrives
 * behind a prefix. Small builder functions supply the specs, so the tables hold little more than
 * expected text.
 */
#include "vesk/proc_sdk/records.hpp"
#include "vesk/openrpc/transport.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace vesk::proc_sdk {
namespace {

// ---- serialisation ----

struct WriteCase {
    // Becomes the test's name suffix through the generator at the end of the table, so it must be
    // unique and use only letters, digits and underscores.
    std::string name;
    // Hiding the record behind a callable that returns text lets one table hold records of many
    // different types.
    std::function<std::string()> write;  // run inside the test
    // Compared as text and not as parsed JSON, so member order, spacing and number form (1.0
    // against 1) all count.
    std::string expected;                // exact bytes
};

class RecordWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(RecordWriteTest, WritesMembersInOrderLeavingAbsentOnesOut) {
    EXPECT_EQ(GetParam().write(), GetParam().expected);
}

// Sets just the two members that show up in the action_minimal text. The optional members stay
// unset and must leave no trace in the output.
ActionSpec minimal_action() {
    ActionSpec a;
    a.name = "a";
    a.script = "run";
    return a;
}

// Gives a value to each member the action_every_member text lists. The nested records are filled
// by position, so the small distinct numbers show up a swap: two members exchanged in a struct or
// in its writer would put the wrong digit under a key.
ActionSpec full_action() {
    ActionSpec a = minimal_action();
    a.ai_config = AiConfig{1, "m", "p", 0.5};
    // The second entry has no dep_type and must come out as {"action":"c"}, which shows that
    // absent members are also left out inside list elements.
    a.depends_on = std::vector<ActionDep>{{"b", "hard"}, {"c", std::nullopt}};
    a.description = "d";
    a.dir = "/w";
    a.env = std::map<std::string, std::string>{{"K", "v"}};
    a.health_checks = std::vector<HealthCheck>{
        HealthCheck{"h", HealthCheckPolicy{1, 2, 3, 4}, "http://x", "http://y", "/s", 80}};
    a.input_schema = "{}";
    a.interpreter = "exec";
    a.is_process = true;
    // Port -1 is written as it stands: the writer makes no range check on ports.
    a.kill_other = KillOther{"k", std::vector<std::int64_t>{80, -1}, Strings{"f"}, Strings{"/s"}};
    a.log_level_max = -5;
    a.retry_policy = RetryPolicy{true, 1, 2, 3, 4, 5};
    a.schedule_policy = SchedulePolicy{"* * *", 1, 2, 3, 4};
    a.stop_signal = "SIGTERM";
    a.stop_timeout_ms = 10000;
    a.tags = Strings{"t1", "t2"};
    // The lowest 64-bit value has no positive counterpart, so a writer that negated it before
    // printing digits would overflow. The expected text is -9223372036854775808.
    a.timeout_ms = std::numeric_limits<std::int64_t>::min();
    // False is a present value and must be written. Only an unset optional is left out.
    a.tty = false;
    return a;
}

// Separates "present but empty" from "absent": the engaged retry_policy must be written as {} and
// the one-element list as [{}], though nothing inside either is set.
ActionSpec with_empty_nested() {
    ActionSpec a = minimal_action();
    a.retry_policy = RetryPolicy{};
    a.health_checks = std::vector<HealthCheck>{HealthCheck{}};
    return a;
}

ServiceSpec full_service() {
    ServiceSpec s;
    s.actions = Strings{"a"};
    s.class_ = "user";
    s.critical = false;
    // Filled in the order after, conflicts, requires, wants. The empty conflicts list is present,
    // so it is written as [] and not dropped.
    s.dependencies = ServiceDependencies{Strings{"x"}, Strings{}, Strings{"y"}, Strings{"z"}};
    s.description = "desc";
    s.name = "svc";
    s.status = "start";
    return s;
}

ServiceSpec named_service(std::string name) {
    ServiceSpec s;
    s.name = std::move(name);
    return s;
}

AiConfig temperature(double t) {
    AiConfig c;
    c.temperature = t;
    return c;
}

// Adjacent raw strings are joined with nothing between them, so the comma that separates two
// members has to sit inside one of the pieces. A new case needs its own name, since the generator
// at the end uses it as the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordWriteTest,
    ::testing::Values(
        WriteCase{"status_name_only",
                  [] {
                      return to_json_text(ServiceStatusInput{"svc", std::nullopt});
                  },
                  R"({"name":"svc"})"},
        WriteCase{"status_with_context",
                  [] {
                      return to_json_text(ServiceStatusInput{"svc", "core"});
                  },
                  R"({"name":"svc","context":"core"})"},
        WriteCase{"stop_name_only",
                  [] {
                      return to_json_text(ServiceStopInput{"svc", std::nullopt, std::nullopt});
                  },
                  R"({"name":"svc"})"},
        WriteCase{"stop_remove_jobs_false",
                  [] {
                      // remove_jobs set to false must appear, unlike in the case above, where it
                      // is unset and disappears.
                      return to_json_text(ServiceStopInput{"svc", std::nullopt, false});
                  },
                  R"({"name":"svc","remove_jobs":false})"},
        WriteCase{"stop_everything",
                  [] {
                      // Here context comes after name, so the members are not sorted by key as
                      // they are in the action text. The expected order has to be taken from each
                      // record's own writer.
                      return to_json_text(ServiceStopInput{"svc", "c", true});
                  },
                  R"({"name":"svc","context":"c","remove_jobs":true})"},
        WriteCase{"action_minimal", [] { return to_json_text(minimal_action()); },
                  R"({"name":"a","script":"run"})"},
        WriteCase{
            "action_every_member", [] { return to_json_text(full_action()); },
            R"({"ai_config":{"max_tokens":1,"model":"m","system_prompt":"p","temperature":0.5},)"
            R"("depends_on":[{"action":"b","dep_type":"hard"},{"action":"c"}],)"
            R"("description":"d","dir":"/w","env":{"K":"v"},)"
            R"("health_checks":[{"action":"h","health_check_policy":{"interval_ms":1,"retries":2,"start_period_ms":3,"timeout_ms":4},)"
            R"("http_url":"http://x","openrpc_http_url":"http://y","openrpc_socket":"/s","tcp_port":80}],)"
            R"("input_schema":"{}","interpreter":"exec","is_process":true,)"
            R"("kill_other":{"action":"k","port":[80,-1],"process_filters":["f"],"socket":["/s"]},)"
            R"("log_level_max":-5,"name":"a",)"
            R"("retry_policy":{"backoff":true,"delay_ms":1,"max_attempts":2,"max_delay_ms":3,"stability_period_ms":4,"start_timeout_ms":5},)"
            R"("schedule_policy":{"cron":"* * *","end_time":1,"interval_ms":2,"nr_of_instances":3,"start_time":4},)"
            R"("script":"run","stop_signal":"SIGTERM","stop_timeout_ms":10000,"tags":["t1","t2"],)"
            R"("timeout_ms":-9223372036854775808,"tty":false})"},
        WriteCase{"present_but_empty_nested", [] { return to_json_text(with_empty_nested()); },
                  R"({"health_checks":[{}],"name":"a","retry_policy":{},"script":"run"})"},
        WriteCase{"temperature_fraction", [] { return to_json_text(temperature(0.5)); },
                  R"({"temperature":0.5})"},
        WriteCase{"temperature_whole", [] { return to_json_text(temperature(1)); },
                  R"({"temperature":1.0})"},
        WriteCase{"temperature_not_finite",
                  [] { return to_json_text(temperature(std::numeric_limits<double>::infinity())); },
                  R"({"temperature":null})"},
        WriteCase{"service_every_member", [] { return to_json_text(full_service()); },
                  R"({"actions":["a"],"class":"user","critical":false,)"
                  R"("dependencies":{"after":["x"],"conflicts":[],"requires":["y"],"wants":["z"]},)"
                  R"("description":"desc","name":"svc","status":"start"})"},
        WriteCase{
            "service_set",
            [] {
                return to_json_text(ServiceSetInput{ServiceConfig{"core", named_service("svc")}});
            },
            R"({"config":{"context_name":"core","service":{"name":"svc"}}})"},
        WriteCase{"action_set_with_context",
                  [] {
                      return to_json_text(ActionSetInput{minimal_action(), "c"});
                  },
                  R"({"spec":{"name":"a","script":"run"},"context":"c"})"},
        WriteCase{
            "escaped_text",
            [] {
                return to_json_text(ServiceStatusInput{"q\"b\\s\n\x01\xC3\xA9", std::nullopt});
            },
            "{\"name\":\"q\\\"b\\\\s\\n\\u0001\xC3\xA9\"}"},
        WriteCase{"stop_output",
                  [] {
                      return to_json_text(ServiceStopOutput{true, -1});
                  },
                  R"({"ok":true,"cancelled":-1})"},
        WriteCase{"restart_output",
                  [] {
                      return to_json_text(ServiceRestartOutput{false, 7});
                  },
                  R"({"ok":false,"job_id":7})"},
        WriteCase{"status_output",
                  [] {
                      return to_json_text(ServiceStatusOutput{1, "n", 2, 3, "running"});
                  },
                  R"({"current_run_id":1,"name":"n","pid":2,"restarts":3,"state":"running"})"},
        WriteCase{"status_output_empty", [] { return to_json_text(ServiceStatusOutput{}); }, "{}"}),
    [](const auto& info) { return info.param.name; });

// ---- decoding ----

template <class R>
vesk::Result<R> decode(const std::string& text) {
    // The tag argument selects the reader for R, as a return type alone cannot choose an overload.
    // Malformed text makes parse throw before the reader runs, so inputs here must be valid JSON
    // even when the record is meant to be refused.
    return from_json(boost::json::parse(text), JsonTag<R>{});
}

// Returns the reader's error text for input that must be refused. If decoding succeeds, the check
// fails and shows the input, and the empty string returned then also differs from the expected
// message. EXPECT is needed here because ASSERT can only be used in functions returning void.
template <class R>
std::string failure_of(const std::string& text) {
    const auto r = decode<R>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r.has_value() ? "" : r.error().text;
}

TEST(RecordDecodeTest, OkRecords) {
    ASSERT_TRUE(decode<ServiceSetOutput>(R"({"ok":true})").has_value());
    EXPECT_TRUE(decode<ServiceSetOutput>(R"({"ok":true})")->ok);
    // Unknown members are skipped, whatever their value and wherever they stand; the next line
    // puts one with a null value before ok.
    EXPECT_TRUE(decode<ServiceSetOutput>(R"({"ok":true,"extra":1})")->ok);
    EXPECT_FALSE(decode<ActionSetOutput>(R"({"extra":null,"ok":false})")->ok);
    // A record may also arrive as an array, its elements matched to members by position.
    EXPECT_TRUE(decode<ActionSetOutput>("[true]")->ok);
}

TEST(RecordDecodeTest, StopAndRestartRecords) {
    const auto stop = decode<ServiceStopOutput>(R"({"ok":true,"cancelled":-1})");
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->cancelled, -1);
    // Members may come in any order. This line and the array below pin both ends of the signed
    // 64-bit range.
    EXPECT_EQ(
        decode<ServiceStopOutput>(R"({"cancelled":-9223372036854775808,"ok":true})")->cancelled,
        std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(decode<ServiceStopOutput>("[false,9223372036854775807]")->cancelled,
              std::numeric_limits<std::int64_t>::max());
    const auto restart = decode<ServiceRestartOutput>(R"({"job_id":12,"ok":false})");
    ASSERT_TRUE(restart.has_value());
    EXPECT_EQ(restart->job_id, 12);
    EXPECT_FALSE(restart->ok);
}

TEST(RecordDecodeTest, StatusRecordMembersAreAllOptional) {
    // An explicit null (pid) and a missing member (name) both read as an empty optional.
    const auto partial = decode<ServiceStatusOutput>(R"({"state":"running","pid":null})");
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->state, "running");
    EXPECT_EQ(partial->pid, std::nullopt);
    EXPECT_EQ(partial->name, std::nullopt);

    const auto empty = decode<ServiceStatusOutput>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->state, std::nullopt);

    // A restarts of 0 must stay a value and not turn into an empty optional. The unknown x is
    // skipped even though it holds an array.
    const auto full = decode<ServiceStatusOutput>(
        R"({"current_run_id":4,"name":"svc","pid":4321,"restarts":0,"state":"ok","x":[]})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->current_run_id, 4);
    EXPECT_EQ(full->name, "svc");
    EXPECT_EQ(full->pid, 4321);
    EXPECT_EQ(full->restarts, 0);
    EXPECT_EQ(full->state, "ok");

    // The positions are current_run_id, name, pid, restarts, state, so the 7 in third place is the
    // pid. Unlike an object, an array cannot leave out its tail: absent values need a null, and
    // the failure table shows two elements being refused.
    const auto array = decode<ServiceStatusOutput>(R"([null,"svc",7,null,"running"])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->pid, 7);
    EXPECT_EQ(array->current_run_id, std::nullopt);
    EXPECT_EQ(array->state, "running");
}

struct FailCase {
    // Holds an instance of failure_of for one record type, so a single table can cover several
    // records.
    std::string (*decode)(const std::string& text);
    std::string text;
    std::string expected;
};

class RecordDecodeFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(RecordDecodeFailureTest, NamesTheMember) {
    EXPECT_EQ(GetParam().decode(GetParam().text), GetParam().expected);
}

// An array that is too short is reported with the record's name and element count, one that is too
// long with a general text. Integers are strict: 1.0 is refused although it is whole, and
// 9223372036854775808, one above the signed maximum, is an invalid value rather than an invalid
// type. Null is refused for the required job_id, while the optional pid accepts it. The cases have
// no names, so gtest numbers them and inserting one shifts those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordDecodeFailureTest,
    ::testing::Values(
        FailCase{failure_of<ServiceSetOutput>, "{}", "missing field `ok`"},
        FailCase{failure_of<ServiceSetOutput>, R"({"ok":null})",
                 "invalid type: null, expected a boolean for field `ok`"},
        FailCase{failure_of<ActionSetOutput>, R"({"ok":"yes"})",
                 "invalid type: string \"yes\", expected a boolean for field `ok`"},
        FailCase{failure_of<ServiceSetOutput>, "[]",
                 "invalid length 0, expected struct ServiceSetOutput with 1 element"},
        FailCase{failure_of<ServiceSetOutput>, "[true,1]",
                 "invalid length 2, expected fewer elements in array"},
        FailCase{failure_of<ServiceSetOutput>, "true",
                 "invalid type: boolean `true`, expected struct ServiceSetOutput"},
        FailCase{failure_of<ServiceStopOutput>, R"({"ok":true})", "missing field `cancelled`"},
        FailCase{failure_of<ServiceStopOutput>, "[true]",
                 "invalid length 1, expected struct ServiceStopOutput with 2 elements"},
        FailCase{failure_of<ServiceStopOutput>, R"({"ok":true,"cancelled":1.5})",
                 "invalid type: floating point `1.5`, expected i64 for field `cancelled`"},
        FailCase{failure_of<ServiceStopOutput>, R"({"ok":true,"cancelled":1.0})",
                 "invalid type: floating point `1.0`, expected i64 for field `cancelled`"},
        FailCase{failure_of<ServiceRestartOutput>, R"({"ok":true,"job_id":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64 for field `job_id`"},
        FailCase{failure_of<ServiceRestartOutput>, R"({"ok":true,"job_id":null})",
                 "invalid type: null, expected i64 for field `job_id`"},
        FailCase{failure_of<ServiceStatusOutput>, R"({"state":5})",
                 "invalid type: integer `5`, expected a string for field `state`"},
        FailCase{failure_of<ServiceStatusOutput>, R"({"pid":"7"})",
                 "invalid type: string \"7\", expected i64 for field `pid`"},
        FailCase{failure_of<ServiceStatusOutput>, R"({"name":{}})",
                 "invalid type: map, expected a string for field `name`"},
        FailCase{failure_of<ServiceStatusOutput>, R"([1,"n"])",
                 "invalid length 2, expected struct ServiceStatusOutput with 5 elements"}));

// The transport reports a result that does not fit with the reader's text,
// which names the member whether it is missing or of the wrong type.
TEST(RecordDecodeTest, TransportNamesTheMember) {
    const struct {
        std::string result;
        std::string display;
    } cases[] = {
        {"{}", "Deserialization error: Failed to deserialize result: missing field `ok`"},
        {R"({"ok":"yes"})",
         "Deserialization error: Failed to deserialize result: invalid type: string \"yes\", "
         "expected a boolean for field `ok`"},
    };
    for (const auto& c : cases) {
        const auto r = openrpc::decode_result<ServiceSetOutput>(boost::json::parse(c.result));
        // Stops at the first result that decodes, since error() may only be read from a failed
        // one. The streamed input tells which case it was.
        ASSERT_FALSE(r.has_value()) << c.result;
        // display() carries the transport's prefixes, whereas the failure table compares the bare
        // reader text.
        EXPECT_EQ(r.error().display(), c.display);
    }
}

}  // namespace
}  // namespace vesk::proc_sdk

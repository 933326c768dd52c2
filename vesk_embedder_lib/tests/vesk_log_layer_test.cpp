/*
 * Checks the steps that turn an event into a file record: the level code, the source, the
 * timestamp, the message rule, and make_record, which joins them. They are free functions whose
 * results depend on their arguments alone, so each test is a table of inputs and expected values
 * with no logger, thread or file involved.
 */
#include "vesk/logging/vesk_log_layer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::logging {
namespace {

using namespace std::chrono_literals;

TEST(VeskLogLayerTest, LevelCodes) {
    // Trace and debug share code 0, so a file line does not tell them apart.
    EXPECT_EQ(level_code(Level::Trace), 0);
    EXPECT_EQ(level_code(Level::Debug), 0);
    EXPECT_EQ(level_code(Level::Info), 10);
    EXPECT_EQ(level_code(Level::Warn), 30);
    EXPECT_EQ(level_code(Level::Error), 254);
}

// Only an empty target and exactly "log" fall back to the service's source. The match is
// case-sensitive and covers the whole target, so "Log" and "log::x" stay as they are.
TEST(VeskLogLayerTest, SourceFromTarget) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"vesk_embedder_proxy", "vesk_embedder_proxy"},
        {"vesk_embedder_proxy::rewrite", "vesk_embedder_proxy::rewrite"},
        {"a.b", "a.b"},
        {"", "vesk_embedder_proxy"},
        {"log", "vesk_embedder_proxy"},
        {"log::x", "log::x"},
        {"Log", "Log"},
    };
    for (const auto& [target, src] : cases)
        EXPECT_EQ(choose_src(target, service_src), src);
}

TEST(VeskLogLayerTest, TimestampSeconds) {
    using std::chrono::system_clock;
    // Fractions are cut off, not rounded: 999 ms past the second changes nothing. Times before the
    // epoch become 0. The last case lies 7 seconds past 2^32.
    const std::vector<std::pair<system_clock::time_point, std::uint32_t>> cases{
        {system_clock::time_point{} + 1741338902s + 999ms, 1741338902U},
        {system_clock::time_point{}, 0U},
        {system_clock::time_point{} - 5s, 0U},
        {system_clock::time_point{} + 4294967296s + 7s, 7U},  // truncated to 32 bits
    };
    for (const auto& [when, ts] : cases)
        EXPECT_EQ(record_ts(when), ts);
}

struct MessageCase {
    std::vector<Field> fields;
    std::string_view expected;
};

TEST(VeskLogLayerTest, MessageRule) {
    // A message field wins wherever it stands; without one the first non-string field gives
    // name=value, and with string fields alone the text is empty.
    const std::vector<MessageCase> cases{
        {{{"count", std::int64_t{3}}, {"message", Debug{"hello"}}}, "hello"},
        {{{"message", Debug{"hello"}}, {"count", std::int64_t{3}}}, "hello"},
        {{{"count", std::int64_t{3}}}, "count=3"},
        {{{"name", std::string("value")}}, ""},
        {{}, ""},
        // A string-valued message is taken as it is.
        {{{"message", std::string("plain")}}, "plain"},
        // The first non-string field only; later ones do not replace it.
        {{{"a", true}, {"b", std::uint64_t{9}}}, "a=true"},
        {{{"s", std::string("x")}, {"ratio", 1.5}}, "ratio=1.5"},
        {{{"err", Debug{"connection refused"}}}, "err=connection refused"},
        // A non-string message is its debug rendering.
        {{{"message", std::int64_t{-42}}}, "-42"},
        // A later message replaces a name=value picked up before it.
        {{{"n", std::int64_t{1}}, {"message", std::string("later")}}, "later"},
        {{{"n", std::int64_t{1}}, {"note", std::string("ignored")}}, "n=1"},
        // Tabs and line feeds are the file writer's business; kept here.
        {{{"message", Debug{"a\tb\nc"}}}, "a\tb\nc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_message(c.fields), c.expected);
}

TEST(VeskLogLayerTest, RecordOfEvent) {
    // The second field shows that further fields stay out of the record once there is a message.
    const Field fields[] = {{"message", Debug{"Listening on unix:/s"}}, {"n", std::int64_t{2}}};
    const auto now = std::chrono::system_clock::time_point{} + 1741338902s;
    // The first target is kept as the source; the second, the facade's, is replaced by the
    // service's.
    const std::vector<std::pair<Event, std::string_view>> cases{
        {Event{Level::Warn, "vesk_embedder_proxy::rewrite", fields},
         "vesk_embedder_proxy::rewrite"},
        {Event{Level::Info, "log", fields}, "vesk_embedder_proxy"},
    };
    for (const auto& [event, src] : cases) {
        // No tenant argument is given here, and the record must then have no tags.
        const core::LogRecord record = make_record(event, service_src, now);
        EXPECT_EQ(record.src, src);
        EXPECT_TRUE(record.tags.empty());
        EXPECT_EQ(record.message, "Listening on unix:/s");
        EXPECT_EQ(record.aux, 0U);
        EXPECT_EQ(record.ts, 1741338902U);
        EXPECT_EQ(record.level, level_code(event.level));
        // With the tenant known, it is the record's one tag.
        const std::string tenant = "node42";
        // The tenant goes in by pointer, and its text is copied into the record's tags.
        EXPECT_EQ(make_record(event, service_src, now, &tenant).tags,
                  std::vector<std::string>{"node42"});
    }
}

}  // namespace
}  // namespace vesk::logging

// File layout, line format and error rendering: pure rules, tables of cases.
#include "vesk/core/logger/errors.hpp"
#include "vesk/core/logger/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace vesk::core {
namespace {

using E = LoggerError;

// Rows that set error leave parts empty, since parts is compared only when split_src succeeds.
struct SrcCase {
    std::string src;
    std::optional<LoggerError> error;  // nullopt: accepted
    std::vector<std::string> parts;
};

// Three parts are the most that pass. With four or more valid parts the error carries the real
// count, so "a.b.c.d.e.f" reports 6 and not merely that the limit was passed.
TEST(SplitSrc, AcceptsAndRefusesByTheRulesInOrder) {
    const std::vector<SrcCase> cases = {
        {"vesk_embedder_proxy", std::nullopt, {"vesk_embedder_proxy"}},
        {"vesk_embedder_proxy::rewrite", std::nullopt, {"vesk_embedder_proxy::rewrite"}},
        {"a.b", std::nullopt, {"a", "b"}},
        {"a.b.c", std::nullopt, {"a", "b", "c"}},
        {"", E{E::InvalidSrc{""}}, {}},
        {"a..b", E{E::InvalidSrc{"a..b"}}, {}},
        {".a", E{E::InvalidSrc{".a"}}, {}},
        {"a.", E{E::InvalidSrc{"a."}}, {}},
        {"a/b", E{E::InvalidSrc{"a/b"}}, {}},
        {"a\\b", E{E::InvalidSrc{"a\\b"}}, {}},
        {"a.b.c.d", E{E::SrcTooDeep{"a.b.c.d", 4}}, {}},
        {"a.b.c.d.e.f", E{E::SrcTooDeep{"a.b.c.d.e.f", 6}}, {}},
        // Every part is checked for validity before the depth.
        {"a/b.c.d.e", E{E::InvalidSrc{"a/b.c.d.e"}}, {}},
        {"a.b.c.d\\e", E{E::InvalidSrc{"a.b.c.d\\e"}}, {}},
        {"a.b.c..d", E{E::InvalidSrc{"a.b.c..d"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        auto got = split_src(c.src);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
        } else {
            ASSERT_TRUE(got.has_value());
            // The parts are copied into a vector of strings, so the comparison does not depend on
            // which container or element type split_src returns.
            EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), c.parts);
        }
    }
}

// The name carries no year, so 29 February gives "02-29.log" for both 2000 and 2024, and a file
// can meet its own name again in a later year. The rows for 1735689599 and 1735689600 are one
// second apart and fall on either side of the year change.
TEST(DayFileName, IsTheUtcMonthAndDay) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "01-01.log"},          {1741338902, "03-07.log"},  // 2025-03-07T09:15:02Z
        {1709164800, "02-29.log"},                             // 2024-02-29T00:00:00Z
        {1735689599, "12-31.log"},                             // 2024-12-31T23:59:59Z
        {1735689600, "01-01.log"},                             // 2025-01-01T00:00:00Z
        {951782400, "02-29.log"},                              // 2000-02-29
        {4107542400, "03-01.log"},                             // 2100-03-01 (2100 is no leap year)
    };
    for (const auto& [secs, name] : cases) {
        EXPECT_EQ(day_file_name(secs), name) << secs;
    }
}

TEST(ComposePath, JoinsRootPartsAndDay) {
    const std::filesystem::path root = "/var/logs";
    EXPECT_EQ(compose_path(root, "a.b", 1741338902).value(), "/var/logs/a/b/03-07.log");
    EXPECT_EQ(compose_path(root, "vesk_embedder_proxy", 1741338902).value(),
              "/var/logs/vesk_embedder_proxy/03-07.log");
    // Only a dot separates parts. "x::y" holds none, so it stays a single directory name, colons
    // included.
    EXPECT_EQ(compose_path(root, "x::y", 0).value(), "/var/logs/x::y/01-01.log");
    // A source that split_src refuses gives no path at all; the same error comes back through
    // compose_path.
    EXPECT_EQ(compose_path(root, "a.b.c.d", 0).error(), (E{E::SrcTooDeep{"a.b.c.d", 4}}));
}

// The result is text, so the joining slash matters: a root that already ends in one gets no
// second, and an empty root gives the relative "a/b/03-07.log" rather than a path from "/".
TEST(ComposePathText, SpellsEachFileOneWay) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/var/logs", "a.b.c", "/var/logs/a/b/c/03-07.log"},
        {"/var/logs/", "a", "/var/logs/a/03-07.log"},
        {"/", "a", "/a/03-07.log"},
        {"rel", "a", "rel/a/03-07.log"},
        {"", "a.b", "a/b/03-07.log"},
    };
    for (const auto& [root, src, text] : cases) {
        EXPECT_EQ(compose_path_text(root, src, 1741338902).value(), text) << root;
        // Path equality compares element by element, so "/var/logs//a" would equal "/var/logs/a"
        // here. Only the string comparison above catches a doubled slash; this one ties the text
        // to what compose_path returns.
        EXPECT_EQ(std::filesystem::path(text), compose_path(root, src, 1741338902).value());
    }
    EXPECT_EQ(compose_path_text("/r", "a..b", 0).error(), (E{E::InvalidSrc{"a..b"}}));
}

// now reaches the line only when the record's own timestamp, its fifth value, is 0. Rows with
// another timestamp can therefore pass any now.
struct LineCase {
    const char* name;
    LogRecord record;
    std::uint32_t now;
    std::string line;
};

// Tags and message are treated differently. In a tag, whitespace and commas are removed, because
// the comma joins the tags; in the message a tab turns into a space and a line break into "[BR]".
// "\r\n" counts as one break, so "\n\n\r\r\n" splits into \n, \n, \r and \r\n and gives four
// marks. The "-" stands only for an empty tag list: a list holding one empty tag leaves the column
// empty.
TEST(ComposeLine, FiveTabSeparatedColumns) {
    const std::vector<LineCase> cases = {
        {"warn with a tab",
         {"s", {}, "two\twords", 0, 1700000000, 30},
         5,
         "1700000000\t0\t30\t-\ttwo words\n"},
        {"ts 0 is now", {"s", {}, "hi", 7, 0, 10}, 1741338902, "1741338902\t7\t10\t-\thi\n"},
        {"line breaks", {"s", {}, "x\r\ny\rz\n", 0, 1, 254}, 0, "1\t0\t254\t-\tx[BR]y[BR]z[BR]\n"},
        {"lone and doubled breaks",
         {"s", {}, "\n\n\r\r\n", 0, 1, 0},
         0,
         "1\t0\t0\t-\t[BR][BR][BR][BR]\n"},
        {"tags cleaned", {"s", {" a b", "c,d"}, "m", 0, 1, 0}, 0, "1\t0\t0\tab,cd\tm\n"},
        {"emptied tag stays", {"s", {"a", " ,\t", "b"}, "m", 0, 1, 0}, 0, "1\t0\t0\ta,,b\tm\n"},
        {"one empty tag", {"s", {""}, "m", 0, 1, 0}, 0, "1\t0\t0\t\tm\n"},
        {"unicode whitespace in tags",
         {"s", {"\u00a0x\u3000y\u2028z\u0085", "\u2000\u200a\u202f\u205f\u1680w"}, "m", 0, 1, 0},
         0,
         "1\t0\t0\txyz,w\tm\n"},
        {"other unicode kept",
         {"s", {"é\u200bü"}, "ça\u00a0va", 0, 1, 0},
         0,
         "1\t0\t0\té\u200bü\tça\u00a0va\n"},
        // Ill-formed UTF-8 becomes U+FFFD, one per maximal subpart: a lone
        // continuation byte, a sequence cut short by another byte, a
        // surrogate (each byte on its own), a truncated sequence at the end.
        {"invalid utf-8 replaced",
         {"s", {"t\xffg"}, "/run/\xff\x80x\xe2\x82(\xed\xa0\x80\xf0\x9f\x98", 0, 1, 30},
         0,
         "1\t0\t30\tt\uFFFDg\t/run/\uFFFD\uFFFDx\uFFFD(\uFFFD\uFFFD\uFFFD\uFFFD\n"},
        {"invalid utf-8 beside a break",
         {"s", {}, "a\xc3\nb\xc3\xa9", 0, 1, 0},
         0,
         "1\t0\t0\t-\ta\uFFFD[BR]b\u00e9\n"},
        {"max numbers",
         {"s", {}, "", 4294967295u, 4294967295u, 255},
         0,
         "4294967295\t4294967295\t255\t-\t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = compose_line(c.record, c.now);
        EXPECT_EQ(line, c.line);
        // These hold for every row whatever the record contains: four tabs and one newline at the
        // very end. They also check the table itself, as a new row whose expected text broke the
        // format would fail here even if the code agreed with it.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(line.back(), '\n');
    }
}

// The number goes after the whole name, behind ".log", without padding, so a plain text sort would
// put ".12" ahead of ".2".
TEST(RotatedPath, AppendsTheGeneration) {
    EXPECT_EQ(rotated_path("/r/a/03-07.log", 1), "/r/a/03-07.log.1");
    EXPECT_EQ(rotated_path("/r/a/03-07.log", 12), "/r/a/03-07.log.12");
    EXPECT_EQ(rotated_path("rel.log", 8), "rel.log.8");
}

TEST(LoggerErrorDebug, VariantNameThenValueOrFields) {
    const std::vector<std::pair<LoggerError, std::string>> cases = {
        {E{E::InvalidSrc{"a..b"}}, R"(InvalidSrc("a..b"))"},
        {E{E::InvalidSrc{"q\"b\\s\n\t\x01"}}, R"(InvalidSrc("q\"b\\s\n\t\u{1}"))"},
        {E{E::SrcTooDeep{"a.b.c.d", 4}}, R"(SrcTooDeep { src: "a.b.c.d", parts: 4 })"},
        {E{E::Io{std::error_code(EAGAIN, std::system_category())}},
         R"(Io(Os { code: 11, message: "Resource temporarily unavailable" }))"},
        {E{E::ChannelClosed{}}, "ChannelClosed"},
        {E{E::AlreadyShutdown{}}, "AlreadyShutdown"},
        {E{E::MessageTooLarge{2049, 2048}}, "MessageTooLarge { len: 2049, limit: 2048 }"},
        {E{E::RateLimited{"src", 30}}, R"(RateLimited { src: "src", retry_after_secs: 30 })"},
    };
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(debug_string(e), text);
    }
}

}  // namespace
}  // namespace vesk::core

// The set-up's pipeline with captured console output and a real file logger
// under a temporary root: which event reaches which output.
#include "vesk/logging/pipeline.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/logging/tracing.hpp"

namespace vesk::logging {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view proxy = "vesk_embedder_proxy";
// The same instant as ts below: 1741338902 seconds after the epoch is 09:15:02 UTC on 7 March
// 2025. The console prints the first form and the file the second, so the two constants and
// fixed_clock have to change together.
constexpr std::string_view stamp = "2025-03-07T09:15:02.000000Z";
constexpr std::string_view ts = "1741338902";

std::chrono::system_clock::time_point fixed_clock() {
    return std::chrono::system_clock::time_point{} + 1741338902s;
}

// Stands in for a descriptor sink and keeps each written line in order. The mutex lets a test read
// the lines while another thread writes.
class CaptureSink final : public LineSink {
  public:
    void write_line(std::string_view line) noexcept override {
        const std::lock_guard lock(mutex_);
        // Copies the text, since the view is only good for the length of the call.
        lines_.emplace_back(line);
    }
    // Returns a copy, so the caller holds no reference into the vector once the lock is released.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A fresh directory for each instance, removed with its contents by the destructor.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/vesk-pipeline-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string
        // and is taken as the path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Every line of every day file in the source's directory.
std::vector<std::string> file_lines(const fs::path& root, std::string_view src) {
    std::vector<std::string> lines;
    const fs::path dir = root / src;
    // A source that never logged may have no directory. Reading that as no lines lets a case
    // expect an empty list for it.
    if (!fs::exists(dir))
        return lines;
    // The iteration order is unspecified, so comparing the lines in order relies on the source
    // having a single log file.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".log")
            continue;
        std::ifstream in(entry.path());
        // getline strips the line feed, and it is put back to match what file_line builds. A last
        // line without one would therefore compare equal too.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
    }
    return lines;
}

// The level has to come padded to five characters, as in " INFO" or "ERROR", which puts two spaces
// between the stamp and a four-letter level.
std::string console(std::string_view level, std::string_view target, std::string_view text) {
    return std::string(stamp) + " " + std::string(level) + " " + std::string(target) + ": " +
           std::string(text) + "\n";
}

// Builds a tab-separated line for a record without a tenant, whose fourth column is "-". For
// example, "10" and "starting" give 1741338902, 0, 10, - and starting.
std::string file_line(std::string_view code, std::string_view message) {
    return std::string(ts) + "\t0\t" + std::string(code) + "\t-\t" + std::string(message) + "\n";
}

// One pipeline as init_tracing builds it, over captured streams.
struct Harness {
    // Colour is off by default, so that console lines can be compared as plain text without escape
    // sequences.
    explicit Harness(std::optional<std::string> vesk_log,
                     std::optional<std::string> no_color = "1") {
        core::LoggerConfig config;
        config.root = root.path();
        auto logger = core::Logger::with_overflow(config, core::OverflowPolicy::Drop);
        if (!logger)
            throw std::runtime_error(core::debug_string(logger.error()));
        // The harness keeps its own references to both sinks, so the captured lines stay readable
        // whatever the pipeline does with its share.
        pipeline = build_pipeline(TracingEnv{std::move(vesk_log), std::move(no_color)},
                                  std::move(*logger), ConsoleSinks{out, err}, &fixed_clock);
    }
    // Drains the file logger so the files hold everything accepted.
    void finish() { pipeline->shutdown(); }

    // Declared first and so destroyed last: the pipeline, declared at the end, is gone before the
    // directory it logs into is removed.
    TempDir root;
    std::shared_ptr<CaptureSink> out = std::make_shared<CaptureSink>();
    std::shared_ptr<CaptureSink> err = std::make_shared<CaptureSink>();
    std::unique_ptr<Pipeline> pipeline;
};

struct Emission {
    Level level;
    std::string_view target;
    std::string_view message;
};

// One filter setting, the events sent under it and what each output must then hold. Only the
// sources listed in files are checked; one listed with an empty list must have received nothing.
struct RoutingCase {
    std::optional<std::string> vesk_log;
    std::vector<Emission> emissions;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::map<std::string, std::vector<std::string>> files;  // by source directory
};

// The table fixes several rules. Trace, debug and info go to stdout, warnings and errors to
// stderr, and the file takes all that pass the filter. An unset variable means info, while an
// empty one turns everything off. A directive for a target overrides the general level, and one
// bad directive, as in "debug,x=loud", brings the whole variable back to info. File codes are 0
// for trace and debug, 10 for info, 30 for warnings and 254 for errors.
const std::vector<RoutingCase>& routing_cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<RoutingCase> cases{
        {std::nullopt,
         {{Level::Info, proxy, "starting"},
          {Level::Debug, proxy, "hidden"},
          {Level::Trace, proxy, "hidden"},
          {Level::Warn, proxy, "careful"},
          {Level::Error, "other::mod", "broken"}},
         {console(" INFO", proxy, "starting")},
         {console(" WARN", proxy, "careful"), console("ERROR", "other::mod", "broken")},
         {{"vesk_embedder_proxy", {file_line("10", "starting"), file_line("30", "careful")}},
          {"other::mod", {file_line("254", "broken")}}}},
        {"warn",
         {{Level::Info, proxy, "quiet"}, {Level::Warn, proxy, "loud"}},
         {},
         {console(" WARN", proxy, "loud")},
         {{"vesk_embedder_proxy", {file_line("30", "loud")}}}},
        {"error",
         {{Level::Warn, proxy, "dropped"}, {Level::Error, proxy, "kept"}},
         {},
         {console("ERROR", proxy, "kept")},
         {{"vesk_embedder_proxy", {file_line("254", "kept")}}}},
        {"",
         {{Level::Error, proxy, "nothing"}, {Level::Info, "log", "nothing"}},
         {},
         {},
         {{"vesk_embedder_proxy", {}}}},
        {"debug",
         {{Level::Debug, proxy, "Forwarding search"}, {Level::Trace, proxy, "too fine"}},
         {console("DEBUG", proxy, "Forwarding search")},
         {},
         {{"vesk_embedder_proxy", {file_line("0", "Forwarding search")}}}},
        {"trace",
         {{Level::Trace, proxy, "finest"}},
         {console("TRACE", proxy, "finest")},
         {},
         {{"vesk_embedder_proxy", {file_line("0", "finest")}}}},
        {"debug,vesk_embedder_proxy::rewrite=warn",
         {{Level::Debug, proxy, "shown"},
          {Level::Debug, "vesk_embedder_proxy::rewrite", "muted"},
          {Level::Info, "vesk_embedder_proxy::rewrite", "muted"},
          {Level::Warn, "vesk_embedder_proxy::rewrite", "warned"}},
         {console("DEBUG", proxy, "shown")},
         {console(" WARN", "vesk_embedder_proxy::rewrite", "warned")},
         {{"vesk_embedder_proxy", {file_line("0", "shown")}},
          {"vesk_embedder_proxy::rewrite", {file_line("30", "warned")}}}},
        {"debug,x=loud",
         {{Level::Debug, proxy, "hidden"}, {Level::Info, proxy, "info applies"}},
         {console(" INFO", proxy, "info applies")},
         {},
         {{"vesk_embedder_proxy", {file_line("10", "info applies")}}}},
        // The facade's records: target "log" on the console, the service's
        // source in the file.
        {std::nullopt,
         {{Level::Info, "log", "from the facade"}},
         {console(" INFO", "log", "from the facade")},
         {},
         {{"vesk_embedder_proxy", {file_line("10", "from the facade")}}, {"log", {}}}},
        // An empty target also logs under the service's source.
        {std::nullopt,
         {{Level::Warn, "", "no target"}},
         {},
         {console(" WARN", "", "no target")},
         {{"vesk_embedder_proxy", {file_line("30", "no target")}}}},
    };
    return cases;
}

TEST(PipelineTest, RoutesEventsToTheirOutputs) {
    for (const auto& c : routing_cases()) {
        // Names the filter in a failure message and keeps an unset variable apart from an empty
        // one.
        SCOPED_TRACE("VESK_LOG=" + (c.vesk_log ? "\"" + *c.vesk_log + "\"" : "(unset)"));
        // Each case gets its own pipeline and directory, so no lines carry over from the case
        // before.
        Harness h(c.vesk_log);
        for (const auto& e : c.emissions) {
            h.pipeline->emit_message(e.level, e.target, std::string(e.message));
        }
        // Must come before the files are read: the logger writes them from its own thread, and
        // only the drain guarantees that the lines are there.
        h.finish();
        EXPECT_EQ(h.out->lines(), c.out);
        EXPECT_EQ(h.err->lines(), c.err);
        for (const auto& [src, lines] : c.files) {
            EXPECT_EQ(file_lines(h.root.path(), src), lines) << "source " << src;
        }
        if (!c.vesk_log || !c.vesk_log->empty())
            continue;
        // Stricter than an empty list of lines: with everything filtered out, not even a source
        // directory may appear.
        EXPECT_TRUE(fs::is_empty(h.root.path())) << "nothing may reach the file log";
    }
}

// The same fields rendered twice: the console shows all of them, while the file gets only the text
// chosen by the message rule.
struct FieldsCase {
    std::vector<Field> fields;
    std::string console_text;
    std::string file_message;
};

TEST(PipelineTest, FileMessageFromFields) {
    // In the third case the only field is a string not named "message", so the file line has an
    // empty message while the console shows the field in quotes.
    const std::vector<FieldsCase> cases{
        {{{"message", Debug{"hello"}}, {"count", std::int64_t{3}}}, "hello count=3", "hello"},
        {{{"count", std::int64_t{3}}}, "count=3", "count=3"},
        {{{"method", std::string("search")}}, "method=\"search\"", ""},
        // The file writer turns tabs and line feeds into its own forms; the
        // console shows them escaped.
        {{{"message", Debug{"a\tb\nc"}}}, "a\\tb\\nc", "a b[BR]c"},
    };
    // One pipeline serves all the cases, so the outputs hold one line per case in table order, and
    // the expected lists below are built in that order.
    Harness h(std::nullopt);
    for (const auto& c : cases)
        h.pipeline->dispatch(Event{Level::Info, proxy, c.fields});
    h.finish();
    std::vector<std::string> out;
    std::vector<std::string> file;
    for (const auto& c : cases) {
        out.push_back(console(" INFO", proxy, c.console_text));
        file.push_back(file_line("10", c.file_message));
    }
    EXPECT_EQ(h.out->lines(), out);
    EXPECT_EQ(file_lines(h.root.path(), proxy), file);
}

// The pipeline applies its filter to dispatched events too, whoever calls it.
TEST(PipelineTest, DispatchAppliesTheFilter) {
    // The general level is info, and "quiet" with everything nested under it is held to error. So
    // the debug event fails the general level, the warning from "quiet::inner" fails the
    // directive, and only the error from "quiet" gets through.
    Harness h("info,quiet=error");
    const Field fields[] = {{"message", Debug{"m"}}};
    h.pipeline->dispatch(Event{Level::Debug, proxy, fields});
    h.pipeline->dispatch(Event{Level::Warn, "quiet::inner", fields});
    h.pipeline->dispatch(Event{Level::Error, "quiet", fields});
    h.finish();
    EXPECT_TRUE(h.out->lines().empty());
    EXPECT_EQ(h.err->lines(), std::vector<std::string>{console("ERROR", "quiet", "m")});
    // Also holds when the directory was never created, since file_lines gives no lines for a
    // missing one.
    EXPECT_TRUE(file_lines(h.root.path(), proxy).empty());
    EXPECT_EQ(file_lines(h.root.path(), "quiet"), std::vector<std::string>{file_line("254", "m")});
}

// Shutting down drains the file logger: every record accepted before it is in
// the file; the console goes on, the file layer's later records are refused.
TEST(PipelineTest, ShutdownKeepsEveryAcceptedRecord) {
    constexpr int records = 150;  // within one source's burst of the rate limiter
    Harness h(std::nullopt);
    std::vector<std::string> expected;
    for (int i = 0; i < records; ++i) {
        const std::string text = "record " + std::to_string(i);
        h.pipeline->emit_message(Level::Info, proxy, text);
        expected.push_back(file_line("10", text));
    }
    h.finish();
    // Compares the whole list, so a lost, repeated or reordered record fails the test.
    EXPECT_EQ(file_lines(h.root.path(), proxy), expected);

    h.pipeline->emit_message(Level::Warn, proxy, "after shutdown");
    h.finish();  // a second shutdown is harmless
    EXPECT_EQ(h.err->lines(), std::vector<std::string>{console(" WARN", proxy, "after shutdown")});
    // Unchanged from before the shutdown: the late warning reached stderr only.
    EXPECT_EQ(file_lines(h.root.path(), proxy), expected);
}

// Once the daemon knows its tenant, every file line names it in the tag
// column; the console lines stay as they are.
TEST(PipelineTest, TheTenantMarksTheFileLinesFromThenOn) {
    Harness h(std::nullopt);
    h.pipeline->emit_message(Level::Info, proxy, "before");
    // The tag goes into a record when it is made, not when it is written, so "before" keeps its
    // "-" even if the writer gets to it after this call.
    h.pipeline->set_tenant("node-42");
    h.pipeline->emit_message(Level::Warn, proxy, "after");
    h.pipeline->set_tenant("other");  // the first one holds
    h.pipeline->emit_message(Level::Info, "other::mod", "elsewhere");
    h.finish();
    EXPECT_EQ(file_lines(h.root.path(), proxy),
              (std::vector<std::string>{std::string(ts) + "\t0\t10\t-\tbefore\n",
                                        std::string(ts) + "\t0\t30\tnode-42\tafter\n"}));
    // Another source gets the same tag, because the tenant belongs to the file layer and not to a
    // target.
    EXPECT_EQ(file_lines(h.root.path(), "other::mod"),
              std::vector<std::string>{std::string(ts) + "\t0\t10\tnode-42\telsewhere\n"});
    EXPECT_EQ(h.err->lines(), std::vector<std::string>{console(" WARN", proxy, "after")});
}

// Whether this process holds a descriptor of `path`.
bool holds_open(const fs::path& path) {
    // The links in this Linux directory give the present path of each open file. After a rename, a
    // descriptor opened under the old name therefore shows up under the new one.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and the reading of its link; with an
        // error code that is a mismatch instead of an exception.
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == path)
            return true;
    }
    return false;
}

// After an outside rotation moved the file away, reopen lets go of it at
// once, and the next lines go to a new file at the path.
TEST(PipelineTest, ReopenLetsGoOfAMovedFile) {
    Harness h(std::nullopt);
    h.pipeline->emit_message(Level::Info, proxy, "before");
    const fs::path dir = h.root.path() / proxy;
    // Takes the first entry of the directory, so it names the log file only while that is the sole
    // file there.
    auto live = [&] {
        for (const auto& e : fs::directory_iterator(dir))
            return e.path();
        return fs::path();
    };
    // One limit of ten seconds covers both waiting loops, so a stuck writer makes the test fail
    // instead of hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until the writer has put the first line on disk. Renaming earlier could leave "before"
    // to be written to the new file.
    while ((!fs::exists(dir) || fs::file_size(live()) == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Fetched before the rename, since afterwards the first entry would be the moved file.
    const fs::path path = live();
    const fs::path moved = dir / "moved";
    fs::rename(path, moved);
    // A rename does not close descriptors, so the writer is still attached to the file; without
    // reopen, later lines would follow it.
    EXPECT_TRUE(holds_open(moved));
    EXPECT_TRUE(h.pipeline->reopen());
    // The file may be released some time after reopen returns, so the test polls for it.
    while (holds_open(moved) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(holds_open(moved));
    h.pipeline->emit_message(Level::Info, proxy, "after");
    h.finish();
    std::ifstream old_file(moved), new_file(path);
    std::string old_text, new_text;
    // With a zero byte as the delimiter, which the text does not contain, getline reads the whole
    // file at once, so an extra line in either file would show.
    std::getline(old_file, old_text, '\0');
    std::getline(new_file, new_text, '\0');
    EXPECT_EQ(old_text, file_line("10", "before"));
    EXPECT_EQ(new_text, file_line("10", "after"));
    EXPECT_FALSE(h.pipeline->reopen());  // shut down: nobody to ask
}

// Unset and empty both leave colour on, and "1" turns it off, for stdout and stderr alike.
TEST(PipelineTest, ColourFollowsNoColor) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true}, {"", true}, {"1", false}};
    for (const auto& [no_color, coloured] : cases) {
        Harness h(std::nullopt, no_color);
        h.pipeline->emit_message(Level::Info, proxy, "hi");
        h.pipeline->emit_message(Level::Error, proxy, "oh");
        h.finish();
        // ASSERT leaves the test here if a line is missing, since indexing an empty vector below
        // would be undefined.
        ASSERT_EQ(h.out->lines().size(), 1U);
        ASSERT_EQ(h.err->lines().size(), 1U);
        // Colour is recognised by the escape character that starts a terminal sequence; the exact
        // codes are left open.
        EXPECT_EQ(h.out->lines()[0].find('\x1b') != std::string::npos, coloured);
        EXPECT_EQ(h.err->lines()[0].find('\x1b') != std::string::npos, coloured);
    }
}

// Without a file logger the console layers still work (the pipeline simply
// has no file layer).
TEST(PipelineTest, ConsoleOnlyPipeline) {
    auto out = std::make_shared<CaptureSink>();
    auto err = std::make_shared<CaptureSink>();
    const auto pipeline =
        build_pipeline(TracingEnv{"info", "1"}, nullptr, ConsoleSinks{out, err}, &fixed_clock);
    EXPECT_TRUE(pipeline->enabled(Level::Info, proxy));
    EXPECT_FALSE(pipeline->enabled(Level::Debug, proxy));
    pipeline->emit_message(Level::Info, proxy, "console only");
    // Shutting down has to work without a file layer too.
    pipeline->shutdown();
    EXPECT_EQ(out->lines(), std::vector<std::string>{console(" INFO", proxy, "console only")});
    EXPECT_TRUE(err->lines().empty());
}

}  // namespace
}  // namespace vesk::logging

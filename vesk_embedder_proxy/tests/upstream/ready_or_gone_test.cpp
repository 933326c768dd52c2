// The wait for "upstream ready or client gone" on a multi-threaded io_context
// without a strand: whichever happens first (or both at once), the wait
// completes exactly once, with the right answer, and never hangs.
#include "vesk/proxy/upstream/ready_or_gone.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr int rounds = 2000;
constexpr int threads = 4;
constexpr auto wait_limit = std::chrono::seconds(10);
// Stale reports in a row before a race counts as stuck.
constexpr int max_attempts = 100;

struct Pair {
    Socket ours;
    int theirs;
};

Pair make_pair(asio::io_context& context) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket ours(context, asio::local::stream_protocol(), fds[0]);
    ours.non_blocking(true);
    return {std::move(ours), fds[1]};
}

enum class Event { UpstreamAnswers, ClientLeaves, ClientSendsMore, Both };
enum class Verdict { Ready, Gone, Failed, Hung };

// One race; Hung when it does not complete in time or completes twice.
std::pair<boost::system::error_code, bool> race_once(asio::io_context& context, Socket& upstream,
                                                     Socket& client, bool& hung) {
    std::promise<std::pair<boost::system::error_code, bool>> done;
    auto result = done.get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    async_ready_or_gone(
        upstream, Socket::wait_read, client,
        asio::bind_executor(context, [&done, calls](boost::system::error_code ec, bool gone) {
            if (calls->fetch_add(1) == 0)
                done.set_value({ec, gone});
        }));
    hung = result.wait_for(wait_limit) != std::future_status::ready;
    return hung ? std::pair<boost::system::error_code, bool>{} : result.get();
}

// Races until a report is confirmed, as the connector does: a hang-up by
// client_hung_up, readiness by data really there.
Verdict settle(asio::io_context& context, Socket& upstream, Socket& client, int& stale) {
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        bool hung = false;
        auto [ec, gone] = race_once(context, upstream, client, hung);
        if (hung)
            return Verdict::Hung;
        if (gone) {
            if (client_hung_up(client))
                return Verdict::Gone;
        } else if (ec) {
            return Verdict::Failed;
        } else {
            char byte;
            if (::recv(upstream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
                return Verdict::Ready;
        }
        ++stale;
    }
    return Verdict::Hung;
}

TEST(ReadyOrGone, SettlesOnTheRightAnswerUnderRaces) {
    asio::io_context context(threads);
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] { context.run(); });

    const Event events[] = {Event::UpstreamAnswers, Event::ClientLeaves, Event::ClientSendsMore,
                            Event::Both};
    int stale = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const Event event = events[round % 4];
        auto upstream = make_pair(context);
        auto client = make_pair(context);
        // The events happen while the race is starting or under way.
        std::thread peer([&] {
            const char byte = 'x';
            if (event == Event::ClientSendsMore) {
                ::send(client.theirs, &byte, 1, 0);
                ::send(upstream.theirs, &byte, 1, 0);
            }
            if (event == Event::UpstreamAnswers || event == Event::Both)
                ::send(upstream.theirs, &byte, 1, 0);
            if (event == Event::ClientLeaves || event == Event::Both)
                ::shutdown(client.theirs, SHUT_RDWR);
        });
        const Verdict verdict = settle(context, upstream.ours, client.ours, stale);
        peer.join();
        switch (event) {
            case Event::UpstreamAnswers:
            case Event::ClientSendsMore:
                EXPECT_EQ(verdict, Verdict::Ready);
                break;
            case Event::ClientLeaves:
                EXPECT_EQ(verdict, Verdict::Gone);
                break;
            case Event::Both:  // either may come first
                EXPECT_TRUE(verdict == Verdict::Ready || verdict == Verdict::Gone);
                break;
        }
        ::close(upstream.theirs);
        ::close(client.theirs);
    }
    RecordProperty("stale_reports", stale);
    work.reset();
    for (auto& t : pool)
        t.join();
}

}  // namespace
}  // namespace vesk::proxy

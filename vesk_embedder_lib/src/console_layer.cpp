// The console layers' I/O: one event, one line, one write.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vesk/logging/console.hpp"

namespace vesk::logging {

void FdLineSink::write_line(std::string_view line) noexcept {
    const std::lock_guard lock(mutex_);
    while (!line.empty()) {
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written >= 0) {
            line.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An inherited non-blocking descriptor: wait for room rather than
            // cut the line short.
            pollfd ready{fd_, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return;  // closed pipe, bad descriptor, full disk: the line is lost
    }
}

ConsoleLayer::ConsoleLayer(ConsoleStream stream, bool colour, std::shared_ptr<LineSink> sink)
    : stream_(stream), colour_(colour), sink_(std::move(sink)) {}

void ConsoleLayer::on_event(const Event& event,
                            std::chrono::system_clock::time_point now) noexcept {
    if (!stream_accepts(stream_, event.level))
        return;
    try {
        sink_->write_line(format_console_line(event, now, colour_));
    } catch (...) {
        // Out of memory while formatting: the console line is lost, the
        // program goes on.
    }
}

}  // namespace vesk::logging

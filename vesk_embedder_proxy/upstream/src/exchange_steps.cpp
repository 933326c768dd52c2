#include "exchange_steps.hpp"

#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace vesk::proxy::exchange_steps {
namespace {

// The I/O library's description of a write that accepted no bytes.
constexpr std::string_view write_zero_text = "failed to write whole buffer";

// The texts of the exchange's own limits, each naming the variable that sets it.
vesk::Error answer_too_large(std::size_t max_bytes) {
    return vesk::Error{"upstream answer larger than the limit of " + std::to_string(max_bytes) +
                       " bytes (VESK_PROXY_MAX_ANSWER_BYTES)"};
}
vesk::Error system_error(int code) {
    return vesk::Error{boost::system::error_code(code, boost::system::system_category()).message()};
}

bool would_block(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}

// Grows the buffer to `size` bytes if the memory share has room; `room` when
// it must wait for it (then `wanted` is set), `failed` when the whole budget
// is too small.
Step grow(Reading& r, std::size_t size, vesk::Error& error) {
    if (r.memory != nullptr && size > r.accounted) {
        switch (r.memory->try_grow(size - r.accounted)) {
            case MemoryShare::Grow::granted:
                break;
            case MemoryShare::Grow::wait:
                r.wanted = size;
                return Step::room;
            case MemoryShare::Grow::too_large:
                error = answer_over_budget(r.memory->budget_bytes());
                return Step::failed;
        }
        r.accounted = size;
    }
    r.answer.resize(size);
    return Step::done;
}

// For a buffer as large as the whole budget and full: whether anything
// follows. One byte more means the answer really is larger than the budget;
// the end of the stream means it fits exactly.
Step probe_beyond_budget(int socket, const Reading& r, vesk::Error& error) {
    for (;;) {
        char byte;
        const auto n = ::recv(socket, &byte, 1, 0);
        if (n == 0)
            return Step::done;
        if (n > 0) {
            error = answer_over_budget(r.memory->budget_bytes());
            return Step::failed;
        }
        if (would_block(errno))
            return Step::wait;
        if (errno != EINTR) {
            error = system_error(errno);
            return Step::failed;
        }
    }
}

}  // namespace

vesk::Error answer_over_budget(std::size_t budget_bytes) {
    return vesk::Error{"upstream answer larger than the whole memory budget of " +
                       std::to_string(budget_bytes) + " bytes (VESK_PROXY_MEMORY_BUDGET_BYTES)"};
}

// Sends what the socket takes of `request` from `written` on.
Step send_some(int socket, const std::string& request, std::size_t& written, vesk::Error& error) {
    while (written < request.size()) {
        const auto n =
            ::send(socket, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            error = vesk::Error{std::string(write_zero_text)};
            return Step::failed;
        } else if (would_block(errno)) {
            return Step::wait;
        } else if (errno != EINTR) {
            error = system_error(errno);
            return Step::failed;
        }
    }
    return Step::done;
}

Step prepare_read(int socket, Reading& r, vesk::Error& error) {
    if (r.length < r.answer.size())
        return Step::more;
    // An answer of unknown length grows by doubling, but never past the
    // whole budget: what it asks for is what it may need.
    const std::size_t size = grown_read_size(r.length, r.max_bytes, r.budget_cap);
    if (size == r.length)
        return probe_beyond_budget(socket, r, error);
    if (const Step step = grow(r, size, error); step != Step::done)
        return step;
    return Step::more;
}

Step take_received(Reading& r, std::size_t n, vesk::Error& error) {
    r.length += n;
    if (r.length > r.max_bytes) {
        error = answer_too_large(r.max_bytes);
        return Step::failed;
    }
    if (r.blocks)
        r.blocks->check(r.answer.data(), r.length);  // while the bytes are in the cache
    if (r.framing != nullptr) {
        const AnswerEnd end = r.framing->next(std::string_view(r.answer.data(), r.length));
        if (end.kind == AnswerEnd::Kind::complete) {
            r.length = end.size;  // anything after the answer is not handed on
            r.reusable = end.reusable;
            return Step::done;
        }
        if (end.kind == AnswerEnd::Kind::until_close)
            r.framing = nullptr;
    }
    if (!r.sized) {
        // Once the head is in, an answer announced larger than the limit
        // ends here; any other gets room for all of it at once (plus one
        // byte, so the read that sees the end needs no growth).
        const std::string_view received(r.answer.data(), r.length);
        const auto announced = announced_answer_size(received);
        if (announced && *announced > r.max_bytes) {
            error = answer_too_large(r.max_bytes);
            return Step::failed;
        }
        const auto hint = answer_size_hint(received, announced);
        r.sized = hint.has_value() || r.length >= initial_read_capacity;
        if (hint && *hint > r.budget_cap) {
            error = answer_over_budget(r.memory->budget_bytes());
            return Step::failed;
        }
        if (hint && *hint + 1 > r.answer.size()) {
            const std::size_t size = std::min(*hint + 1, r.budget_cap);
            if (const Step step = grow(r, size, error); step != Step::done)
                return step;
        }
    }
    return Step::more;
}

// Receives what the socket holds; done at the end of the stream.
Step receive_some(int socket, Reading& r, vesk::Error& error) {
    for (;;) {
        if (const Step step = prepare_read(socket, r, error); step != Step::more)
            return step;
        const auto n = ::recv(socket, r.answer.data() + r.length, r.answer.size() - r.length, 0);
        if (n == 0)
            return Step::done;  // end of stream: the whole answer is in
        if (n < 0) {
            if (would_block(errno))
                return Step::wait;
            if (errno != EINTR) {
                error = system_error(errno);
                return Step::failed;
            }
            continue;
        }
        if (const Step step = take_received(r, static_cast<std::size_t>(n), error);
            step != Step::more)
            return step;
    }
}

}  // namespace vesk::proxy::exchange_steps

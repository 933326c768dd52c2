#pragma once
// The non-blocking steps of an upstream exchange, as plain system calls on
// the socket's descriptor: send what the socket takes of the request, receive
// what it holds of the answer, growing the answer's buffer within the
// request's memory share. The connector waits between them.
#include "vesk/core/error.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/upstream/answer_buffer.hpp"
#include "vesk/proxy/upstream/answer_framing.hpp"

#include <cstddef>
#include <limits>
#include <string>

namespace vesk::proxy::exchange_steps {

// What one step of sending or receiving left to do.
enum class Step {
    done,
    wait,    // for the socket
    room,    // for the memory budget
    failed,  // `error` says why
    more,    // there is room for, or reason for, another read
};

// The answer as it is read to the end of the stream, or with keep-alive on,
// to the end its framing gives.
struct Reading {
    AnswerBuffer answer;
    NumberBlocks* blocks;  // checked as the bytes come in, when given
    std::size_t max_bytes;
    MemoryShare* memory;  // the budget the buffer grows in, when given
    // The largest buffer the share can ever hold: the whole budget (none
    // without a budget).
    std::size_t budget_cap = std::numeric_limits<std::size_t>::max();
    std::size_t length = 0;
    std::size_t accounted = 0;         // of the buffer's bytes, those the share holds
    std::size_t wanted = 0;            // the size to grow to once the share holds it
    bool sized = false;                // the buffer has been sized for the announced length
    AnswerFraming* framing = nullptr;  // when the connection may be kept
    bool reusable = false;  // the framing ended the answer, and the connection may be kept
};

// Sends what the socket takes of `request` from `written` on.
Step send_some(int socket, const std::string& request, std::size_t& written, vesk::Error& error);

// Receives what the socket holds into `r`; done at the end of the stream, or
// with a framing, where the framing ends the answer.
Step receive_some(int socket, Reading& r, vesk::Error& error);

// Readies `r` for the next read: `more` once the buffer has room after its
// first `length` bytes (grown within the share when it was full); `room`
// when the share must grow first, `failed` when it cannot. A buffer as large
// as the whole budget and full is probed for one byte more: `done` when the
// stream ends there, `wait` when nothing has come yet.
Step prepare_read(int socket, Reading& r, vesk::Error& error);

// Takes `n` bytes just received after the first `length`: checks them
// against the limits, the number blocks and the framing, and sizes the
// buffer once the head is in. `more` while the answer goes on.
Step take_received(Reading& r, std::size_t n, vesk::Error& error);

// "upstream answer larger than the whole memory budget of N bytes (VESK_PROXY_MEMORY_BUDGET_BYTES)"
vesk::Error answer_over_budget(std::size_t budget_bytes);

}  // namespace vesk::proxy::exchange_steps

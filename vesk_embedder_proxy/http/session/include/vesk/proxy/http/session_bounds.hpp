#pragma once
// The fixed bounds of a client connection: how much one read asks for, how a
// connection lingers after its last answer, how much one write call hands the
// kernel, and how the listener paces itself. They live here, not in the files
// that use them, so that the daemon's limits table names them by the constant.
#include <chrono>
#include <cstddef>

namespace vesk::proxy {

// What an idle connection reads of its next request while it holds no read
// buffer: a small request's head and body whole; a larger one's rest is read
// once a buffer is there.
inline constexpr std::size_t idle_read_bytes = 512;
// The least and the most one read of a request's head or body asks for.
inline constexpr std::size_t min_request_read_bytes = 512;
inline constexpr std::size_t max_request_read_bytes = 64 * 1024;
// After the last answer on a connection, while unread request bytes may still
// come, they are read and dropped so that the close does not reset the answer
// away: at most this much, for at most this long in all, and each read
// within the shorter bound (as nginx's lingering_time and lingering_timeout).
inline constexpr std::size_t max_linger_bytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds linger_time{3'000};
inline constexpr std::chrono::milliseconds linger_read_timeout{1'000};
inline constexpr std::size_t linger_read_bytes = 16 * 1024;

// Bytes an answer's write hands the kernel in one call. The I/O library's
// default of 64 KiB costs a large answer some twenty calls, each waking the
// client; the kernel takes what its socket buffer holds anyway.
inline constexpr std::size_t max_write_call_bytes = 4 * 1024 * 1024;

// An answer up to this size fits any socket's default send buffer, so its
// writing never looks at the buffer.
inline constexpr std::size_t min_fitted_answer_bytes = 64 * 1024;
// The largest send buffer a client connection is given for its answers. What
// a client leaves unread stays in it, outside the memory budget and past the
// send time limit (the write has ended): this bounds that memory per
// connection, and still takes an embedding answer (about 1.3 MB) whole.
inline constexpr std::size_t max_send_buffer_bytes = 2 * 1024 * 1024;

// How long accepting pauses after an accept error that says descriptors or
// memory have run out.
inline constexpr std::chrono::milliseconds accept_pause{100};
// While the connection cap is reached, the line saying so is logged at most
// this often.
inline constexpr std::chrono::seconds cap_log_interval{60};
// After the grace period, how long the connections then cut off get to end
// before the clean-up goes on without them.
inline constexpr std::chrono::milliseconds cut_off_wait{500};

}  // namespace vesk::proxy

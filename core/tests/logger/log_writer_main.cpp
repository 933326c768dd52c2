// vesk_log_writer: one process logging through the file logger as the daemon
// does, for the tests of several processes sharing one log file.
//
//   vesk_log_writer ROOT SRC ID COUNT MAX_FILE_SIZE KEEP_ROTATED BUFFER_CAPACITY
//
// Logs COUNT records "ID SEQ ..." (SEQ from 0) under source SRC at the rate
// limit: a refused record waits a moment and is logged again, so every one is
// accepted in order. Shuts the logger down (every line written out) and exits 0.
#include "vesk/core/logger/sink.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace vesk::core;
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s ROOT SRC ID COUNT MAX_FILE_SIZE KEEP BUFFER\n", argv[0]);
        return 2;
    }
    LoggerConfig config;
    config.root = argv[1];
    const std::string src = argv[2];
    const std::string id = argv[3];
    const unsigned long count = std::strtoul(argv[4], nullptr, 10);
    config.max_file_size = std::strtoull(argv[5], nullptr, 10);
    config.keep_rotated = std::strtoull(argv[6], nullptr, 10);
    config.buffer_capacity = std::strtoull(argv[7], nullptr, 10);
    // Block: a writer thread slowed by a loaded machine must not drop a
    // record when the queue fills, or the count of lines would mean nothing.
    auto logger = Logger::with_overflow(config, OverflowPolicy::Block);
    if (!logger) {
        std::fprintf(stderr, "cannot create the logger\n");
        return 1;
    }
    constexpr auto retry_pause = std::chrono::milliseconds(5);
    for (unsigned long seq = 0; seq < count; ++seq) {
        LogRecord record;
        record.src = src;
        record.message = id + " " + std::to_string(seq) + " some text to give the line a size";
        record.level = level_code_info;
        while (true) {
            auto logged = (*logger)->log(record);
            if (logged)
                break;
            if (!std::holds_alternative<LoggerError::RateLimited>(logged.error().value)) {
                std::fprintf(stderr, "refused: %s\n", debug_string(logged.error()).c_str());
                return 1;
            }
            std::this_thread::sleep_for(retry_pause);
        }
    }
    (*logger)->shutdown();
    return 0;
}

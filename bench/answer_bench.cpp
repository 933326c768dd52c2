// The cost of turning one upstream answer into the client's answer, per
// payload and per path, without sockets: microseconds per answer for
//
//   scans     the whole-answer scans before the body is parsed (UTF-8 check,
//             blank line, chunked marker); the document path needs them, the
//             text path does both checks on its way for a plain answer
//   document  parse into a document, rewrite `result`, write in key order
//   text      the single pass over the answer text
//   blocks    the check of the text's blocks for numbers, done as an answer
//             is read
//   checked   the single pass over a text whose blocks have been checked
//
// for both endpoint forms (/rpc re-wraps, / writes the whole answer).
//
//   answer_bench [--seconds S] [--floats N] [--payload NAME] [--path NAME]
//
// --payload and --path measure only that payload or path (for profiling).
// Each figure is the best of five rounds of at least S/5 seconds each.
#include "answer_fast.hpp"
#include "canned_payloads.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
using vesk::proxy::AnswerForm;

constexpr std::string_view tenant = "bench";
constexpr int rounds = 5;

struct Payload {
    const char* name;
    const char* method;
    std::string body;
};

// Microseconds per call of `work`, the best of `rounds` rounds.
double per_call_us(double seconds, const std::function<std::size_t()>& work) {
    double best = 1e300;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        std::size_t calls = 0;
        const auto start = Clock::now();
        const auto until = start + std::chrono::duration<double>(seconds / rounds);
        Clock::time_point now;
        do {
            sink += work();
            ++calls;
            now = Clock::now();
        } while (now < until);
        const double us = std::chrono::duration<double, std::micro>(now - start).count();
        best = std::min(best, us / static_cast<double>(calls));
    }
    if (sink == 0) {
        std::puts("(no output)");
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    std::size_t floats = vesk::bench::default_embedding_floats;
    std::string_view only_payload;
    std::string_view only_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--floats") == 0) {
            floats = static_cast<std::size_t>(std::atoll(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--payload") == 0) {
            only_payload = argv[i + 1];
        } else if (std::strcmp(argv[i], "--path") == 0) {
            only_path = argv[i + 1];
        } else {
            std::fprintf(stderr,
                         "usage: answer_bench [--seconds S] [--floats N] [--payload NAME] "
                         "[--path scans|document|text|blocks|checked]\n");
            return 2;
        }
    }
    const Payload payloads[] = {
        {"small", "stats", vesk::bench::small_body(tenant)},
        {"search", "search", vesk::bench::search_body(tenant)},
        {"embedding", "embed", vesk::bench::embedding_body(floats)},
    };
    // The number runs and blocks are taken by the kernel chosen for this processor.
    std::printf("KERNEL name=%.*s\n", static_cast<int>(vesk::proxy::number_kernel().name.size()),
                vesk::proxy::number_kernel().name.data());
    std::printf("%-10s %9s %-8s %-5s %12s %10s\n", "payload", "bytes", "path", "form", "us/answer",
                "MB/s");
    const auto wanted = [](std::string_view only, std::string_view name) {
        return only.empty() || only == name;
    };
    for (const Payload& p : payloads) {
        if (!wanted(only_payload, p.name)) {
            continue;
        }
        const std::string answer = vesk::bench::http_answer(p.body);
        const auto line = [&](const char* path, const char* form, double us) {
            std::printf("%-10s %9zu %-8s %-5s %12.2f %10.0f\n", p.name, p.body.size(), path, form,
                        us, static_cast<double>(p.body.size()) / us);
            std::printf("ANSWER payload=%s path=%s form=%s us=%.3f\n", p.name, path, form, us);
        };
        if (wanted(only_path, "scans")) {
            line("scans", "-", per_call_us(seconds, [&] {
                     const bool bad = vesk::proxy::utf8_error(answer).has_value();
                     const std::size_t split = answer.find("\r\n\r\n");
                     const bool chunked =
                         vesk::proxy::has_chunked_marker(std::string_view(answer).substr(0, split));
                     return bad || chunked ? 0 : answer.size() - split;
                 }));
        }
        if (wanted(only_path, "blocks")) {
            line("blocks", "-", per_call_us(seconds, [&] {
                     vesk::proxy::NumberBlocks blocks;
                     blocks.check(p.body.data(), p.body.size());
                     return blocks.found().count + 1;
                 }));
        }
        vesk::proxy::NumberBlocks checked;
        checked.check(p.body.data(), p.body.size());
        for (const AnswerForm form : {AnswerForm::rewrapped, AnswerForm::whole}) {
            const char* form_name = form == AnswerForm::rewrapped ? "/rpc" : "/";
            if (wanted(only_path, "document")) {
                line("document", form_name, per_call_us(seconds, [&] {
                         auto document = vesk::json::parse(p.body);
                         auto out =
                             vesk::proxy::answer_from_document(tenant, p.method, *document, form);
                         return out ? out->size() : 0;
                     }));
            }
            if (wanted(only_path, "text")) {
                line("text", form_name, per_call_us(seconds, [&] {
                         auto out = vesk::proxy::answer_from_text(tenant, p.method, p.body, form);
                         return out ? out->size() : 0;
                     }));
            }
            if (wanted(only_path, "checked")) {
                line("checked", form_name, per_call_us(seconds, [&] {
                         auto out = vesk::proxy::answer_from_text(tenant, p.method, p.body, form,
                                                                  &checked);
                         return out ? out->size() : 0;
                     }));
            }
        }
    }
    return 0;
}

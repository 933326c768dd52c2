#include "vesk/proxy/cli/cli.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

namespace vesk::proxy {
namespace {

constexpr std::string_view about = "Namespace-isolating proxy for vesk_embedder_server";
constexpr std::string_view long_about =
    "Sits in front of a shared vesk_embedder_server and transparently prepends a vesk_os_id "
    "prefix to every namespace, giving each Vesk-OS instance an isolated view of the shared "
    "embedder.";
constexpr std::string_view start_help = "Register with Vesk Proc and start as managed service";
constexpr std::string_view stop_help = "Stop the managed service via Vesk Proc";
constexpr std::string_view id_help =
    "Vesk-OS identifier \u2014 used as namespace prefix (e.g. \"node42\")";
constexpr std::string_view id_long_help =
    "Vesk-OS identifier \u2014 used as namespace prefix (e.g. \"node42\").\n\nRequired for daemon "
    "mode and --start. Can also be set via VESK_OS_ID env var.";
constexpr std::string_view upstream_help = "Path to the upstream vesk_embedder_server Unix socket";
constexpr std::string_view listen_help =
    "Path for the proxy's own Unix socket (what clients connect to)";
constexpr std::string_view usage_line = "Usage: vesk_embedder_proxy [OPTIONS]";

bool valid_utf8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

// A variable that is set but not valid UTF-8 counts as unset here.
std::optional<std::string> utf8_env(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (value && !valid_utf8(*value))
        return std::nullopt;
    return value;
}

struct OptionDoc {
    std::string_view flag;      // "--upstream <UPSTREAM>"
    std::string_view help;      // short help
    std::string_view long_doc;  // long help, or empty for the short one
    std::string_view env;       // environment variable, or empty
    std::string default_value;  // shown when not empty
};

std::vector<OptionDoc> option_docs(const Defaults& d) {
    return {
        {"--start", start_help, {}, {}, {}},
        {"--stop", stop_help, {}, {}, {}},
        {"--vesk-os-id <VESK_OS_ID>", id_help, id_long_help, "VESK_OS_ID", {}},
        {"--upstream <UPSTREAM>", upstream_help, {}, "EMBEDDER_UPSTREAM_SOCKET", d.upstream},
        {"--listen <LISTEN>", listen_help, {}, "EMBEDDER_PROXY_SOCKET", d.listen},
    };
}

std::string annotations(const OptionDoc& o) {
    std::string out;
    if (!o.env.empty())
        out += fmt::format("[env: {}=]", o.env);
    if (!o.default_value.empty()) {
        if (!out.empty())
            out += ' ';
        out += fmt::format("[default: {}]", o.default_value);
    }
    return out;
}

// Indents every line after the first of `text` by `indent` spaces.
std::string indent_lines(std::string_view text, std::string_view indent) {
    std::string out;
    for (std::size_t start = 0;;) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty())
            out += fmt::format("{}{}", indent, line);
        if (end == std::string_view::npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

constexpr std::array<std::string_view, 3> value_options{"--vesk-os-id", "--upstream", "--listen"};
constexpr std::array<std::string_view, 3> long_flags{"--start", "--stop", "--help"};

std::string_view placeholder_of(std::string_view option) {
    if (option == "--vesk-os-id")
        return "VESK_OS_ID";
    return option == "--upstream" ? "UPSTREAM" : "LISTEN";
}

bool one_of(std::string_view arg, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), arg) != names.end();
}

// A word that stands for an option rather than a value: it starts with a
// hyphen and is more than one. A value that starts with one is given after an
// equals sign (`--listen=-odd.sock`).
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
}

// The parser library reads `--listen=` as `--listen` with its value still to
// come (and so takes the next word), takes the word after a value option as
// its value even when it is another option, and lets a flag take a value
// (`--start=1`). The words are brought into the one form it reads one way
// only: `--opt=value` becomes `--opt` `value` (an empty value is a value); a
// value option with no value after it, and a flag with a value, are refused
// here. Returns the words or why the command line does not parse.
std::variant<std::vector<std::string>, std::string> normalise_args(
    const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {  // the rest are not options
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        const auto equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        if (equals != std::string_view::npos && arg.starts_with("--")) {
            if (one_of(name, value_options)) {
                out.emplace_back(name);
                out.emplace_back(arg.substr(equals + 1));
                continue;
            }
            if (one_of(name, long_flags)) {
                return fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   arg.substr(equals + 1), name);
            }
        }
        if (one_of(arg, value_options) &&
            (i + 1 == args.size() || looks_like_option(args[i + 1]))) {
            return fmt::format("a value is required for '{} <{}>' but none was supplied", arg,
                               placeholder_of(arg));
        }
        out.emplace_back(arg);
        if (one_of(arg, value_options))
            out.push_back(args[++i]);  // taken as the value whatever it looks like
    }
    return out;
}

}  // namespace

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr)
            return std::nullopt;
        return std::string(v);
    };
}

std::string socket_dir(const EnvLookup& env) {
    if (auto dir = utf8_env(env, "VESK_SOCKET_DIR"))
        return *dir;
    if (auto home = utf8_env(env, "HOME"))
        return *home + "/vesk/var/sockets";
    return "./vesk/var/sockets";
}

std::string socket_dir_origin(const EnvLookup& env) {
    if (utf8_env(env, "VESK_SOCKET_DIR"))
        return "VESK_SOCKET_DIR";
    if (utf8_env(env, "HOME"))
        return "HOME";
    return {};
}

Defaults compute_defaults(const EnvLookup& env) {
    const auto dir = socket_dir(env);
    return {dir + "/vesk_embedder/rpc.sock", dir + "/vesk_embedder_proxy/rpc.sock",
            socket_dir_origin(env)};
}

const Defaults& process_defaults() {
    // A function-local static is initialised once, under the runtime's guard.
    static const Defaults defaults = compute_defaults(process_env());
    return defaults;
}

std::string short_help(const Defaults& d) {
    std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", about, usage_line);
    for (const auto& o : option_docs(d)) {
        auto notes = annotations(o);
        out += fmt::format("      {:<27}{}{}{}\n", o.flag, o.help, notes.empty() ? "" : " ", notes);
    }
    out += fmt::format("  -h, --help{:<21}Print help (see more with '--help')\n", "");
    return out;
}

std::string long_help(const Defaults& d) {
    std::string out = fmt::format("{}\n\n{}\n\n{}\n\nOptions:\n", about, long_about, usage_line);
    constexpr std::string_view indent = "          ";
    for (const auto& o : option_docs(d)) {
        out += fmt::format("      {}\n", o.flag);
        out += indent_lines(o.long_doc.empty() ? o.help : o.long_doc, indent) + "\n";
        if (auto notes = annotations(o); !notes.empty()) {
            out += fmt::format("\n{}{}\n", indent, notes);
        }
        out += '\n';
    }
    out += fmt::format("  -h, --help\n{}Print help (see a summary with '-h')\n", indent);
    return out;
}

ParseOutcome parse_cli(const std::vector<std::string>& args, const EnvLookup& env,
                       const Defaults& defaults) {
    CLI::App app{std::string(about), std::string(service_name)};
    app.set_help_flag();  // -h and --help print different texts: handled below
    app.allow_windows_style_options(false);

    Cli cli;
    bool short_h = false, long_h = false;
    std::string id_value, upstream_value, listen_value;
    app.add_flag("--start", cli.start);
    app.add_flag("--stop", cli.stop);
    auto* id_opt = app.add_option("--vesk-os-id", id_value);
    auto* upstream_opt = app.add_option("--upstream", upstream_value);
    auto* listen_opt = app.add_option("--listen", listen_value);
    app.add_flag("-h", short_h);
    app.add_flag("--help", long_h);

    // Unexpected arguments are collected rather than thrown, so that they are
    // reported in the order given.
    app.allow_extras(true);
    auto usage_error = [](std::string_view problem) {
        return UsageError{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                      problem, usage_line)};
    };
    auto words = normalise_args(args);
    if (const auto* problem = std::get_if<std::string>(&words))
        return usage_error(*problem);
    std::vector<const char*> argv{"vesk_embedder_proxy"};
    for (const auto& a : std::get<std::vector<std::string>>(words))
        argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (const auto extras = app.remaining(); !extras.empty()) {
        std::string list;
        for (const auto& extra : extras)
            list += (list.empty() ? "" : " ") + extra;
        return usage_error("The following arguments were not expected: " + list);
    }
    if (long_h)
        return HelpRequested{long_help(defaults)};
    if (short_h)
        return HelpRequested{short_help(defaults)};

    // Environment variables are read here rather than by the parser, so that a
    // variable that is set but empty still counts.
    auto resolve = [&](CLI::Option* opt, const std::string& given, const char* var,
                       const std::string& fallback) -> std::optional<std::string> {
        if (opt->count() > 0)
            return given;
        if (auto v = env(var))
            return v;
        if (!fallback.empty())
            return fallback;
        return std::nullopt;
    };
    cli.vesk_os_id = resolve(id_opt, id_value, "VESK_OS_ID", {});
    cli.upstream =
        *resolve(upstream_opt, upstream_value, "EMBEDDER_UPSTREAM_SOCKET", defaults.upstream);
    cli.listen = *resolve(listen_opt, listen_value, "EMBEDDER_PROXY_SOCKET", defaults.listen);
    // A default derived from a variable is that variable's doing.
    if (!defaults.origin.empty()) {
        if (upstream_opt->count() == 0 && !env("EMBEDDER_UPSTREAM_SOCKET"))
            cli.upstream_origin = defaults.origin;
        if (listen_opt->count() == 0 && !env("EMBEDDER_PROXY_SOCKET"))
            cli.listen_origin = defaults.origin;
    }
    return cli;
}

}  // namespace vesk::proxy

// A scripted MCP server for the execution layer's tests: it answers "initialize",
// "tools/list" and "tools/call" one JSON text per line, and misbehaves on request.
//
// Options (any order):
//   --log PATH            append every line received to PATH, as received
//   --banner              print a non-JSON banner first and a log line after each answer
//   --stale               before each answer: an answer to an older id, a notification, and
//                         the right answer with its id as a text and as a fraction
//   --crlf                end answers with CR LF
//   --bad-utf8 METHOD     print a line that is not UTF-8 before answering METHOD
//   --hang-init           never answer "initialize" (input is still read until its end)
//   --close-after-init    answer "initialize", then close the output (and exit once
//                         the input ends)
//   --exit-after-calls N  exit after answering N "tools/call" requests
//   --no-final-lf         the answer written just before exiting has no line feed
//   --error METHOD        answer METHOD with an error whose message is "boom"
//   --error-null METHOD   answer METHOD with "error": null (and a result beside it)
//   --no-result METHOD    answer METHOD without a result
//   --string-ids          write every answer's id as a JSON text
//   --slow-ms N           wait N ms before answering "tools/call"
//   --tools-file PATH     the "tools/list" result is the JSON in PATH
//   --linger-ms N         after the input ends, wait N ms before exiting
//   --exit-marker PATH    write PATH just before exiting after the input ended
//   --ignore-eof          when the input ends, keep running (until a signal ends it)
//   --term-marker PATH    on SIGTERM write PATH ("eof" once the input had ended, else
//                         "open"), then exit
//   --ignore-term         with --term-marker: write PATH on SIGTERM but keep running
//   --long-line METHOD N  before the first answer to METHOD, a line of N bytes ("x…x")
//   --pad METHOD N        blanks after the answer to METHOD, up to N bytes before the line end
//   --deep METHOD N       the answer to METHOD carries, in its result, a member "deep" of N
//                         nested arrays
//   --deep-junk N         before each answer, two lines nested N deep: one answering another
//                         id, one with no id at all
//   --many METHOD KEY N   the answer to METHOD carries, in its result, a member KEY of N empty
//                         objects (in place of what it held)
//
// Tools: echo (the arguments as compact JSON), env (the variable named by `name`),
// multi (text, image, text), fail (isError true), fail_text (isError "true"), nocontent,
// pid (the process id); and, callable though not listed, fds (how many descriptors above 2
// it holds open) and sleep (waits `ms` milliseconds, then answers "slept").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

// What the SIGTERM handler needs, set before it is installed.
char term_marker[4096];
volatile std::sig_atomic_t input_ended = 0;
volatile std::sig_atomic_t ignore_term = 0;

void on_term(int) {
    const int fd = ::open(term_marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const char* what = input_ended ? "eof\n" : "open\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, what, std::strlen(what));
        ::close(fd);
    }
    if (!ignore_term) ::_exit(0);
}

struct Options {
    std::string log;
    bool banner = false, stale = false, crlf = false, hang_init = false, close_after_init = false;
    bool no_final_lf = false, string_ids = false, ignore_eof = false, ignore_term = false;
    std::set<std::string> bad_utf8, error, error_null, no_result;
    long exit_after_calls = -1;
    long slow_ms = 0, linger_ms = 0;
    std::string tools_file, exit_marker, term_marker;
    std::map<std::string, long> long_line, pad, deep;
    std::map<std::string, std::pair<std::string, long>> many;
    long deep_junk = 0;
};

std::string nested(long depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

void out_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + off, bytes.size() - off);
        if (n <= 0) std::exit(0);
        off += static_cast<std::size_t>(n);
    }
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json default_tools() {
    return Json::parse(R"({"tools":[
      {"name":"echo","description":"Echo the arguments","inputSchema":{"type":"object","properties":{"message":{"type":"string"}},"required":["message"]}},
      {"name":"env","description":"Show one environment variable","inputSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}},
      {"name":"multi","description":"Three content parts"},
      {"name":"fail","description":"Always reports an error"},
      {"name":"fail_text","description":"isError as a text"},
      {"name":"nocontent","description":"No content"},
      {"name":"pid","description":"The process id"}]})");
}

Json call_result(const Json& params) {
    const std::string name = params.value("name", "");
    const Json args = params.contains("arguments") ? params["arguments"] : Json(nullptr);
    auto text = [](const std::string& t) { return Json{{"type", "text"}, {"text", t}}; };
    if (name == "env") {
        const char* v = args.is_object() && args.contains("name") && args["name"].is_string()
                            ? std::getenv(args["name"].get<std::string>().c_str())
                            : nullptr;
        return {{"content", Json::array({text(v ? v : "<unset>")})}};
    }
    if (name == "multi")
        return {{"content", Json::array({text("first"), Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                         text("second")})}};
    if (name == "fail") return {{"content", Json::array({text("secret detail")})}, {"isError", true}};
    if (name == "fail_text") return {{"content", Json::array({text("fine")})}, {"isError", "true"}};
    if (name == "nocontent") return Json::object();
    if (name == "pid") return {{"content", Json::array({text(std::to_string(::getpid()))})}};
    if (name == "sleep") {
        const long ms = args.is_object() && args.contains("ms") && args["ms"].is_number_integer() ? args["ms"].get<long>() : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return {{"content", Json::array({text("slept")})}};
    }
    if (name == "fds") {
        int n = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(d);
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.' && std::atoi(e->d_name) > 2 && std::atoi(e->d_name) != own) ++n;
            ::closedir(d);
        }
        return {{"content", Json::array({text(std::to_string(n))})}};
    }
    return {{"content", Json::array({text(dump(args))})}};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--log") o.log = next();
        else if (a == "--banner") o.banner = true;
        else if (a == "--stale") o.stale = true;
        else if (a == "--crlf") o.crlf = true;
        else if (a == "--bad-utf8") o.bad_utf8.insert(next());
        else if (a == "--hang-init") o.hang_init = true;
        else if (a == "--close-after-init") o.close_after_init = true;
        else if (a == "--exit-after-calls") o.exit_after_calls = std::atol(next().c_str());
        else if (a == "--no-final-lf") o.no_final_lf = true;
        else if (a == "--error") o.error.insert(next());
        else if (a == "--error-null") o.error_null.insert(next());
        else if (a == "--no-result") o.no_result.insert(next());
        else if (a == "--string-ids") o.string_ids = true;
        else if (a == "--slow-ms") o.slow_ms = std::atol(next().c_str());
        else if (a == "--tools-file") o.tools_file = next();
        else if (a == "--linger-ms") o.linger_ms = std::atol(next().c_str());
        else if (a == "--exit-marker") o.exit_marker = next();
        else if (a == "--ignore-eof") o.ignore_eof = true;
        else if (a == "--term-marker") o.term_marker = next();
        else if (a == "--ignore-term") o.ignore_term = true;
        else if (a == "--long-line" || a == "--pad" || a == "--deep") {
            const std::string method = next();
            (a == "--long-line" ? o.long_line : a == "--pad" ? o.pad : o.deep)[method] = std::atol(next().c_str());
        } else if (a == "--deep-junk") {
            o.deep_junk = std::atol(next().c_str());
        } else if (a == "--many") {
            const std::string method = next();
            const std::string key = next();
            o.many[method] = {key, std::atol(next().c_str())};
        }
    }
    if (!o.term_marker.empty() && o.term_marker.size() < sizeof term_marker) {
        std::memcpy(term_marker, o.term_marker.c_str(), o.term_marker.size() + 1);
        ignore_term = o.ignore_term;
        std::signal(SIGTERM, on_term);
    }
    const std::string eol = o.crlf ? "\r\n" : "\n";
    if (o.banner) out_raw("fake-mcp 0.1 starting up, reading stdin" + eol);

    long calls = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!o.log.empty()) {
            std::ofstream f(o.log, std::ios::app | std::ios::binary);
            f << line << '\n';
        }
        Json msg = Json::parse(line, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) continue;  // notifications
        const Json id = msg["id"];
        const std::string method = msg.value("method", "");
        if (method == "initialize" && o.hang_init) continue;

        Json answer = {{"jsonrpc", "2.0"}, {"id", o.string_ids ? Json(dump(id)) : id}};
        if (o.error.contains(method)) {
            answer["error"] = {{"code", -32000}, {"message", "boom"}};
        } else if (o.error_null.contains(method)) {
            answer["error"] = nullptr;
            answer["result"] = Json::object();
        } else if (!o.no_result.contains(method)) {
            if (method == "initialize") {
                // Another protocol version and no capabilities: the client must not care.
                answer["result"] = {{"protocolVersion", "1999-01-01"}, {"serverInfo", {{"name", "fake"}}}};
            } else if (method == "tools/list") {
                if (o.tools_file.empty()) {
                    answer["result"] = default_tools();
                } else {
                    std::ifstream f(o.tools_file, std::ios::binary);
                    std::stringstream s;
                    s << f.rdbuf();
                    answer["result"] = Json::parse(s.str(), nullptr, false);
                }
            } else if (method == "tools/call") {
                if (o.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.slow_ms));
                answer["result"] = call_result(msg.value("params", Json::object()));
            } else {
                answer["result"] = Json::object();
            }
        }

        if (o.bad_utf8.contains(method)) out_raw(std::string("not \xff\xfe utf-8") + eol);
        if (o.stale && id.is_number_unsigned()) {
            const auto n = id.get<std::uint64_t>();
            out_raw(dump(Json{{"jsonrpc", "2.0"}, {"id", n + 1000}, {"result", {{"stale", true}}}}) + eol);
            if (n > 1) out_raw(dump(Json{{"jsonrpc", "2.0"}, {"id", n - 1}, {"result", {{"stale", true}}}}) + eol);
            out_raw(dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}}) + eol);
            out_raw(R"({"jsonrpc":"2.0","id":")" + std::to_string(n) + R"(","error":{"message":"text id"}})" + eol);
            out_raw(R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(.5,"error":{"message":"fraction id"}})" + eol);
            out_raw(eol);
        }

        if (auto it = o.long_line.find(method); it != o.long_line.end()) {
            out_raw(std::string(static_cast<std::size_t>(it->second), 'x') + eol);
            o.long_line.erase(it);
        }
        if (o.deep_junk > 0 && id.is_number_unsigned()) {
            const auto other = std::to_string(id.get<std::uint64_t>() + 1000);
            out_raw(R"({"id":)" + other + R"(,"jsonrpc":"2.0","result":)" + nested(o.deep_junk) + "}" + eol);
            out_raw(R"({"jsonrpc":"2.0","method":"notifications/message","params":)" + nested(o.deep_junk) + "}" + eol);
        }
        if (o.deep.contains(method) && answer.contains("result") && answer["result"].is_object())
            answer["result"]["deep"] = "@deep@";
        if (o.many.contains(method) && answer.contains("result") && answer["result"].is_object())
            answer["result"][o.many[method].first] = "@many@";

        if (method == "tools/call") ++calls;
        const bool last = (method == "initialize" && o.close_after_init) ||
                          (method == "tools/call" && o.exit_after_calls >= 0 && calls >= o.exit_after_calls);
        std::string text = dump(answer);
        if (auto it = o.deep.find(method); it != o.deep.end()) {
            const auto at = text.find(R"("@deep@")");
            if (at != std::string::npos) text.replace(at, 8, nested(it->second));
        }
        if (auto it = o.many.find(method); it != o.many.end()) {
            const auto at = text.find(R"("@many@")");
            if (at != std::string::npos) {
                std::string objects = "[";
                objects.reserve(3 * static_cast<std::size_t>(it->second.second) + 2);
                for (long i = 0; i < it->second.second; ++i) objects += i ? ",{}" : "{}";
                text.replace(at, 8, objects + "]");
            }
        }
        if (auto it = o.pad.find(method); it != o.pad.end() && static_cast<long>(text.size()) < it->second)
            text.append(static_cast<std::size_t>(it->second) - text.size(), ' ');
        out_raw(text + (last && o.no_final_lf ? "" : eol));
        if (last) {
            ::close(1);
            if (method == "tools/call") return 0;
            // Closing only the output: keep reading until the client lets go of the input.
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }
        if (o.banner) out_raw("[fake-mcp] handled " + method + eol);
    }
    input_ended = 1;
    if (o.ignore_eof)
        for (;;) ::pause();
    if (o.linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.linger_ms));
    if (!o.exit_marker.empty()) std::ofstream(o.exit_marker) << ::getpid() << '\n';
    return 0;
}

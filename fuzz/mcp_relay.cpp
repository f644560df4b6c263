// The MCP server of the mcp_lines fuzz target: for every request it reads on standard input
// (a line with an "id"), it writes the current input of the fuzzer, taken from the file named
// by its one argument, with "@ID@" replaced by the request's id, then a line feed and a plain
// answer to the request, so that every exchange ends. The first byte of the input is not
// written: when it is 1, the server writes the rest without that answer and exits (its
// output ends).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

void write_all(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
        if (n <= 0) ::_exit(0);
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    for (std::string line; std::getline(std::cin, line);) {
        const auto at = line.find("\"id\":");
        if (at == std::string::npos) continue;  // a notification
        std::size_t end = at + 5;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        const std::string id = line.substr(at + 5, end - at - 5);
        std::ifstream f(argv[1], std::ios::binary);
        std::string input{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        const bool last = !input.empty() && input[0] == 1;
        if (!input.empty()) input.erase(0, 1);
        for (auto p = input.find("@ID@"); p != std::string::npos; p = input.find("@ID@", p + id.size()))
            input.replace(p, 4, id);
        write_all(input);
        if (last) return 0;
        write_all("\n{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    }
    return 0;
}

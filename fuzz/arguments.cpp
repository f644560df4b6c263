// Argument checks: a type text, a value and a proposal's JSON arguments, split at the first
// two NUL bytes of the input. One argument passes validate_and_build exactly when check_one
// passes it, and then lands in the argument list unchanged.
#include <nlohmann/json.hpp>

#include "fuzz/support.hpp"
#include "kavo_core/json.hpp"
#include "kavo_exec/registry.hpp"

namespace reg = kavo_exec::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = kavo_fuzz::as_text(data, size);
    const auto a = in.find('\0');
    const std::string_view type = in.substr(0, a);
    std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
    const auto b = rest.find('\0');
    const std::string_view value = rest.substr(0, b);
    const std::string_view args = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

    const auto one = reg::check_one(type, value);
    reg::CommandSpec spec;
    spec.params = {{"p", std::string(type)}};
    spec.argv = {"{p}", "--", "{p}"};
    auto built = reg::validate_and_build(spec, nlohmann::json{{"p", std::string(value)}});
    if (built.has_value() != one.has_value()) kavo_fuzz::fault("check_one and validate_and_build disagree");
    if (built && *built != std::vector<std::string>{std::string(value), "--", std::string(value)})
        kavo_fuzz::fault("the value did not reach the argument list unchanged");

    // Any proposal for a command that declares the type twice.
    spec.params.emplace("q", std::string(value));
    spec.argv = {"{q}", std::string(args)};
    auto proposal = kavo_core::json::parse(args);
    (void)reg::validate_and_build(spec, proposal ? *proposal : nlohmann::json(nullptr));
    return 0;
}

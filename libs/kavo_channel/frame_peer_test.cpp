// The frame codec against protobufjs from the npm registry (installed by
// scripts/prepare-tests.sh into testing/npm), run through node: what one writes the other
// must read, field for field, with optional fields present, present and empty, or absent.
#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kavo_channel/frame.hpp"
#include "kavo_core/json.hpp"
#include "kavo_exec/spawn.hpp"
#include "kavo_testing/temp_dir.hpp"

// Passed to spawn_program so that node sees this process's environment.
extern char** environ;

namespace {

using kavo_channel::ws::Frame;
using kavo_core::json::Json;

// Holds node_modules and frame_peer.js, and is fixed by the build through KAVO_NPM_DIR.
const std::filesystem::path kFramePeerDir = KAVO_NPM_DIR;

// Writes two lowercase digits per byte, high nibble first, so 0xFF gives "ff". This lets the hex
// lines carry arbitrary bytes through text files.
std::string to_hex(std::string_view b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Reads two digits at a time with std::stoi in base 16, as the inverse of to_hex.
std::string from_hex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Builds the JSON form exchanged with the peer. The 64-bit ids go as decimal strings because
// JavaScript numbers hold integers exactly only up to 2^53. The payload goes as hex because it may
// hold bytes that are not text. Each optional field appears as a key only when present.
Json to_json(const Frame& f) {
    Json j = {{"seq_id", std::to_string(f.seq_id)}, {"log_id", std::to_string(f.log_id)}, {"service", f.service},
              {"method", f.method}, {"headers", Json::array()}};
    for (const auto& h : f.headers) j["headers"].push_back({{"key", h.key}, {"value", h.value}});
    if (f.payload_encoding) j["payload_encoding"] = *f.payload_encoding;
    if (f.payload_type) j["payload_type"] = *f.payload_type;
    if (f.payload) j["payload_hex"] = to_hex(*f.payload);
    if (f.log_id_new) j["log_id_new"] = *f.log_id_new;
    return j;
}

// Inverts to_json. A key's presence sets the optional, so an empty string stays present.
Frame from_json(const Json& j) {
    Frame f;
    f.seq_id = std::stoull(j.at("seq_id").get<std::string>());
    f.log_id = std::stoull(j.at("log_id").get<std::string>());
    f.service = j.at("service").get<std::int32_t>();
    f.method = j.at("method").get<std::int32_t>();
    for (const auto& h : j.at("headers")) f.headers.push_back({h.at("key"), h.at("value")});
    if (j.contains("payload_encoding")) f.payload_encoding = j["payload_encoding"].get<std::string>();
    if (j.contains("payload_type")) f.payload_type = j["payload_type"].get<std::string>();
    if (j.contains("payload_hex")) f.payload = from_hex(j["payload_hex"].get<std::string>());
    if (j.contains("log_id_new")) f.log_id_new = j["log_id_new"].get<std::string>();
    return f;
}

std::vector<Frame> sample_frames() {
    std::vector<Frame> out;
    // Frame 0 keeps all defaults, so only the four scalar fields go on the wire.
    out.emplace_back();
    Frame ping;
    // -1 exercises the ten-byte sign-extended int32.
    ping.service = -1;
    ping.headers = {{"type", "ping"}};
    out.push_back(ping);
    Frame data;
    // The largest uint64, which takes a ten-byte varint.
    data.seq_id = 18446744073709551615ull;
    data.log_id = 1234567890123ull;
    data.service = 300;
    data.method = 1;
    // Includes an empty key and value, plus non-ASCII text.
    data.headers = {{"type", "event"}, {"message_id", "m-1"}, {"sum", "2"}, {"seq", "0"}, {"", ""}, {"键", "值 ✓"}};
    // The explicit length 9 keeps the trailing NUL. With 0xFF the payload is not valid UTF-8,
    // which field 8 must accept.
    data.payload = std::string("{\"a\":1}\xFF\x00", 9);
    data.payload_encoding = "";
    data.payload_type = "json";
    data.log_id_new = "log-新";
    out.push_back(data);
    Frame empties;
    // Uses the int32 minimum and maximum, with empty optional fields that must stay present.
    empties.method = -2147483647 - 1;
    empties.service = 2147483647;
    empties.payload = "";
    empties.payload_type = "";
    empties.log_id_new = "";
    out.push_back(empties);
    Frame big;
    big.method = 1;
    big.headers = {{"type", "card"}};
    // 70000 bytes needs a three-byte length varint, since 70000 lies between 2^14 and 2^21.
    big.payload = std::string(70000, 'x');
    out.push_back(big);
    return out;
}

class FramePeer : public ::testing::Test {
protected:
    kavo_testing::TempDir dir;

    void SetUp() override {
        // KAVO_NODE is set when the build is configured; a value that is not absolute means node
        // was not found.
        ASSERT_TRUE(std::filesystem::path(KAVO_NODE).is_absolute()) << "node was not found when the build was configured";
        ASSERT_TRUE(std::filesystem::exists(kFramePeerDir / "node_modules" / "protobufjs" / "index.js"))
            << "protobufjs is missing: run scripts/prepare-tests.sh";
    }

    // Runs the peer; its output is kept for the failure message.
    void peer(const std::string& mode, const std::filesystem::path& in, const std::filesystem::path& out) {
        const auto err_path = dir / "peer.err";
        // One file collects the peer's stdout and stderr and is truncated for each run.
        kavo_exec::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(err.get(), 0);
        // Runs node frame_peer.js with the mode, input path and output path; stdin is given as -1.
        auto pid = kavo_exec::spawn_program(KAVO_NODE, {(kFramePeerDir / "frame_peer.js").string(), mode, in.string(), out.string()},
                                            environ, -1, err.get(), err.get());
        ASSERT_TRUE(pid) << "spawn failed: " << pid.error();
        int status = 0;
        // Waits for this child only and requires a zero exit, printing what the peer wrote
        // otherwise.
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.read("peer.err");
    }
};

TEST_F(FramePeer, ProtobufjsReadsWhatWeWrite) {
    const auto frames = sample_frames();
    std::string lines;
    // Writes one hex line per encoded frame, in sample order.
    for (const auto& f : frames) lines += to_hex(kavo_channel::ws::encode(f)) + "\n";
    dir.write("ours.hex", lines);
    peer("decode", dir / "ours.hex", dir / "theirs.json");
    const Json got = Json::parse(dir.read("theirs.json"));
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Compares twice: as JSON, and after converting back, which checks from_json against
        // Frame's defaulted equality.
        EXPECT_EQ(got[i], to_json(frames[i])) << "frame " << i;
        EXPECT_EQ(from_json(got[i]), frames[i]) << "frame " << i;
    }
}

TEST_F(FramePeer, WeReadWhatProtobufjsWritesByteForByteAlike) {
    const auto frames = sample_frames();
    Json spec = Json::array();
    for (const auto& f : frames) spec.push_back(to_json(f));
    // The same frames again with fields and groups we do not know, which we must skip.
    for (const auto& f : frames) {
        Json j = to_json(f);
        // The peer adds unknown fields and groups to frames that carry this flag.
        j["unknown"] = true;
        spec.push_back(j);
    }
    dir.write("spec.json", spec.dump());
    peer("encode", dir / "spec.json", dir / "theirs.hex");

    std::vector<std::string> hexes;
    const std::string text = dir.read("theirs.hex");
    // Splits on newlines; any text after the last newline is not taken.
    for (std::size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) hexes.push_back(text.substr(p, e - p));
    ASSERT_EQ(hexes.size(), 2 * frames.size());
    for (std::size_t i = 0; i < hexes.size(); ++i) {
        // Both halves map to the same sample frame.
        const Frame& want = frames[i % frames.size()];
        auto d = kavo_channel::ws::decode(from_hex(hexes[i]));
        ASSERT_TRUE(d) << "frame " << i << ": " << d.error().top();
        EXPECT_EQ(*d, want) << "frame " << i;
        // Plain frames must match our encoding byte for byte, so field order and integer forms
        // agree with protobufjs. Frames with unknown fields only need to be longer.
        if (i < frames.size())
            EXPECT_EQ(hexes[i], to_hex(kavo_channel::ws::encode(want))) << "both write the same bytes: frame " << i;
        else
            EXPECT_GT(hexes[i].size(), to_hex(kavo_channel::ws::encode(want)).size()) << "the unknown fields were there";
    }
}

}  // namespace

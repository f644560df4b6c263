/*
 * Helpers shared by the fuzz targets. scratch() makes the folder on its first call and keeps it in
 * a function-local static, whose destructor removes it at normal exit. put_file reports a failed
 * write through fault(). quiet() turns logging off.
 */
#include "fuzz/support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kavo_core/log.hpp"

namespace kavo_fuzz {

void quiet() { kavo_core::log::init("off"); }

namespace {

std::filesystem::path make_scratch() {
    std::filesystem::path base = "/dev/shm";
    // The system temp folder is used when /dev/shm is missing or not writable.
    if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kavo-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

struct Scratch {
    std::filesystem::path path = make_scratch();
    ~Scratch() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::filesystem::path& scratch() {
    static Scratch s;
    return s.path;
}

void put_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) fault("cannot write " + p.string());
}

void fault(std::string_view what) {
    std::fprintf(stderr, "kavo fuzz fault: %.*s\n", static_cast<int>(what.size()), what.data());
    // std::abort runs no static destructors, so the scratch folder of a faulting run stays on
    // disk.
    std::abort();
}

}  // namespace kavo_fuzz

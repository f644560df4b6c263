/*
 * Makes a uniquely named folder under the system temporary directory, writes and reads files in it
 * by relative path, and removes it with everything inside on destruction. ChangeDir moves the
 * process's working directory and moves it back when destroyed.
 */
#include "kavo_testing/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

namespace kavo_testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavo-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the created path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view bytes) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::string TempDir::read(std::string_view rel) const {
    std::ifstream f(path_ / rel, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// old_ is captured before the change, so the destructor can return there.
ChangeDir::ChangeDir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
}

ChangeDir::~ChangeDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

}  // namespace kavo_testing

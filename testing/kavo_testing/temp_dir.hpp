#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kavo_testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
    // Writes a file below the folder (parents created) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
    std::string read(std::string_view rel) const;

private:
    std::filesystem::path path_;
};

// Runs a process-wide working-directory change for the life of the object.
class ChangeDir {
public:
    explicit ChangeDir(const std::filesystem::path& to);
    ~ChangeDir();

private:
    std::filesystem::path old_;
};

}  // namespace kavo_testing

#pragma once
// A disk that fills up under the appends to the logs (kavo_core::fs::Appender), for as long as
// the object lives.
#include <cstddef>
#include <mutex>
#include <string>

namespace kavo_testing {

// Appends to files named `name` (the last component of the path) find room for `room` more
// bytes only: a write across that point is cut short there, and the next fails with "No space
// left on device". While `undo_fails` is set, taking such a file back to a length fails with
// "Input/output error". Appends to other files, and every append once the object is gone, are
// the system's as usual. One at a time.
class FullDisk {
public:
    FullDisk(std::string name, std::size_t room, bool undo_fails = false);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    void set_room(std::size_t room);
    void set_undo_fails(bool fails);
    // Bytes that reached the file, and lengths it was taken back to, so far.
    std::size_t written() const;
    std::size_t undone() const;

private:
    const std::string name_;
    mutable std::mutex mu_;
    std::size_t room_;
    bool undo_fails_;
    std::size_t written_ = 0;
    std::size_t undone_ = 0;
};

}  // namespace kavo_testing

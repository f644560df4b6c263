#pragma once
// The terminal half of the client's UI layer: a backend that writes bytes and knows the
// window's size, a Terminal that keeps the previous frame and writes only the cells that
// changed, termios raw mode and the alternate screen.
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tui/result.hpp"
#include "tui/screen.hpp"

namespace kavo_tui {

struct Size {
    std::uint16_t cols = 0, rows = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<Size> size() = 0;
    virtual Result<void> write(std::string_view bytes) = 0;
    virtual Result<void> flush() = 0;
};

// Writes to a file descriptor (standard output) and asks it for the window size.
class FdBackend : public Backend {
public:
    explicit FdBackend(int fd) : fd_(fd) {}
    Result<Size> size() override;
    Result<void> write(std::string_view bytes) override;
    Result<void> flush() override { return {}; }

private:
    int fd_;
};

// Writes all of `bytes` to `fd`, going on after interrupted and partial writes.
Result<void> write_all(int fd, std::string_view bytes);

// The escape sequences that turn `prev` into `next` on a terminal that shows `prev`: only
// changed cells are written, colours as 38;2;r;g;b and 48;2;r;g;b, bold as 1 and 22, and
// the style is reset at the end when any was set. Each cell is written in one piece; a cell
// whose width terminals may see otherwise has its columns erased first and the next cell
// placed by a cursor move. A cell that covers part of a wide character shown is written
// after all of that character's columns are erased, and every cell in them is written. In a
// row that holds a cell whose width terminals disagree on (several characters in one
// cluster, a ZWJ sequence among them, a mark, a skin-tone modifier, a regional indicator, a
// pictograph that the C library counts one column wide), any change writes the row again
// from that cell to its end, and such a frame is written with automatic wrap off.
std::string diff(const Buffer& prev, const Buffer& next);

std::string move_to(Pos p);
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kNoAutowrap = "\x1b[?7l";
inline constexpr std::string_view kAutowrap = "\x1b[?7h";

class Terminal {
public:
    // A full-screen viewport of the backend's current size.
    static Result<Terminal> create(Backend& backend);

    Rect area() const { return next_.area(); }
    Result<Size> size() { return backend_->size(); }
    // Both buffers take the new area; the next frame is compared with a blank screen.
    void resize(Rect area);
    // Clears the screen; the next frame writes every cell that is not blank.
    Result<void> clear();
    // Builds one frame with `draw`, writes what changed, then places and shows the cursor
    // where the frame put it, or hides it when the frame put none.
    Result<void> draw(const std::function<void(Frame&)>& draw);
    Result<void> show_cursor();
    const Buffer& current() const { return prev_; }

private:
    explicit Terminal(Backend& b, Rect area) : backend_(&b), prev_(area), next_(area) {}

    Backend* backend_;
    Buffer prev_, next_;
    bool cursor_hidden_ = false;
    std::optional<Pos> cursor_;  // where the cursor was left, when known
};

// Raw mode on a terminal descriptor: no echo, no line buffering, no signal keys, so that
// Control+"c" arrives as a key. The saved settings are put back by disable().
class RawMode {
public:
    static Result<RawMode> enable(int fd);
    Result<void> disable();
    bool active() const { return active_; }

private:
    int fd_ = -1;
    termios saved_{};
    bool active_ = false;
};

}  // namespace kavo_tui

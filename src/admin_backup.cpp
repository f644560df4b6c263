#include "src/admin_backup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"
#include "kavo_crypto/package.hpp"
#include "kavo_guardian/archive.hpp"
#include "src/admin_folders.hpp"
#include "src/admin_leftovers.hpp"

namespace kavo::admin_folders {

using kavo_core::fail;
using kavo_core::Result;

namespace {

// The files of the data folder whose lines name other files of it.
const std::vector<std::string> kLogsNamingFiles = {"index.log"};

// A file being written under a temporary name beside its own, held (see make_held) until it is
// gone; removed unless it has been renamed into place.
class PendingFile {
public:
    ~PendingFile() {
        if (!path_.empty() && !placed_) ::unlink(path_.c_str());
    }

    // Creates the file under the first free name of `stem`.
    Result<void> create(const std::string& stem) {
        auto made = make_held(stem, [](const std::string& n) {
            return ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (!made) return std::unexpected(made.error());
        path_ = std::move(made->first);
        fd_ = std::move(made->second);
        return {};
    }

    Result<void> write(std::string_view bytes) { return kavo_core::fs::write_all(fd_.fd, bytes); }

    // Flushes the file and renames it to `target`; the lock is held across the rename.
    Result<void> place(const std::string& target) {
        const int copy = ::dup(fd_.fd);
        if (copy < 0) return fail(kavo_core::os_error_text(errno));
        if (auto r = kavo_core::fs::finish_replace(copy, path_, target); !r) return r;
        placed_ = true;
        return {};
    }

private:
    std::string path_;
    Fd fd_;
    bool placed_ = false;
};

// The system's error `e` under a line that names the file the backup could not write.
std::unexpected<kavo_core::Error> unwritten(kavo_core::Error e, std::string_view what, const std::string& path) {
    return fail(std::move(e).with_context(fmt::format("无法写入{} {}", what, path)));
}

// An exclusive lock on a folder, held until it goes out of scope. Another backup may hold it
// for long (one stopped with Ctrl-Z, say): the owner is told that this one waits.
Result<Fd> lock_folder(const std::filesystem::path& folder) {
    const auto refused = [&] { return os_fail(errno, "无法锁定备份目录 " + folder.string()); };
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return refused();
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) return refused();
    say(fmt::format("⏳ 备份目录 {} 正被另一个备份占用, 等它完成后继续\n", folder.string()));
    step(AdminStep::BackupLockBusy);
    while (::flock(fd.fd, LOCK_EX) != 0)
        if (errno != EINTR) return refused();
    return fd;
}

}  // namespace

Result<void> backup(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "data", "backups");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, data_dir, backup_dir] = *parsed;

    // An empty backup folder means the working directory, which exists already.
    if (!backup_dir.empty())
        if (auto r = kavo_core::fs::create_dirs(backup_dir); !r) return r;
    const std::filesystem::path folder = backup_dir.empty() ? "." : backup_dir;
    remove_dead_backup_temporaries(folder);
    // The key first: its derivation takes long, and the files are read right after the folder
    // is listed, as near that moment as can be.
    auto sealer = kavo_crypto::Sealer::start(pass);
    if (!sealer) return std::unexpected(sealer.error());
    // Every refusal of the archive comes from the plan, before a byte is written. The backup is
    // of the folder as listed here: a file the daemon renames or removes before its turn is
    // passed over.
    //
    // The index log names card files. The store puts a card file in place (a rename) before it
    // appends the card's line, and never removes a card; so the log is taken, up to its last
    // line feed, before any folder is listed: every line taken was appended after its card was
    // in place, so before the listing, and the listing finds that card and the backup holds it.
    // A card filed meanwhile is in the package without its line, or not at all, and a card
    // without a line is no harm: the store keeps its number taken.
    //
    // A pipe, a socket or a device in the folder holds nothing a restore could put back, and
    // reading one could wait for ever: it is left out, and the owner told which (the index log
    // too, when it is one: then there is no log to keep, as when it is missing).
    auto plan = kavo_guardian::Packer::plan(data_dir, kLogsNamingFiles, [](const std::string& path) {
        say(fmt::format("⚠ 不是普通文件或目录, 未装入备份: {}\n", kavo_core::text::lossy_utf8(path)));
    });
    if (!plan) return std::unexpected(plan.error());
    step(AdminStep::BackupListed);
    if (plan->planned_size() > kavo_crypto::kMaxPlaintext) return fail("加密失败");

    auto secs = unix_seconds();
    if (!secs) return std::unexpected(secs.error());
    const std::string path = (std::filesystem::path(backup_dir) / fmt::format("kavo-mem-{}.kavo", *secs)).string();

    // The archive goes through the cipher piece by piece into a file beside the package, under
    // a name no other backup uses (it carries the process id); the sidecar's digest is taken
    // over the package bytes as they are written.
    //
    // A write that fails (a full disk, a file-size limit) names the package; its temporary
    // goes, so no cut package is left.
    PendingFile out;
    if (auto r = out.create(fmt::format("{}.tmp-{}", path, ::getpid())); !r)
        return unwritten(std::move(r.error()), "备份包", path);
    Sha256 sha;
    std::uint64_t size = 0;
    const auto emit = [&](std::string_view bytes) -> Result<void> {
        sha.update(bytes);
        size += bytes.size();
        if (auto r = out.write(bytes); !r) return unwritten(std::move(r.error()), "备份包", path);
        return {};
    };
    if (auto r = emit(std::string_view(sealer->header().data(), kavo_crypto::kHeaderLen)); !r) return r;
    const std::unique_ptr<char[]> sealed(new char[kavo_guardian::kChunk]);
    auto packed = plan->write([&](std::string_view piece) -> Result<void> {
        if (auto r = sealer->update(piece, sealed.get()); !r) return r;
        return emit(std::string_view(sealed.get(), piece.size()));
    });
    if (!packed) return std::unexpected(packed.error());
    auto tag = sealer->finish();
    if (!tag) return std::unexpected(tag.error());
    if (auto r = emit(std::string_view(tag->data(), tag->size())); !r) return r;
    step(AdminStep::BackupWritten);

    // Another backup into this folder in the same second forms the same names: the package,
    // its sidecar and the line that reports them belong together, so they are placed and
    // printed under the folder's lock, and the last backup's three stand.
    auto lock = lock_folder(folder);
    if (!lock) return std::unexpected(lock.error());
    // Both files are on the disk, whole, before the owner is told the backup is done.
    if (auto r = out.place(path); !r) return unwritten(std::move(r.error()), "备份包", path);
    step(AdminStep::BackupPlaced);

    const std::string digest = sha.hex();
    const std::string sidecar = path + ".sha256";
    PendingFile side;
    Result<void> sided = side.create(fmt::format("{}.tmp-{}", sidecar, ::getpid()));
    if (sided) sided = side.write(fmt::format("{}  {}\n", digest, path));
    if (sided) sided = side.place(sidecar);
    if (!sided) return unwritten(std::move(sided.error()), "校验文件", sidecar);

    say(fmt::format("✅ 备份完成: {} ({} 字节, sha256={})\n", path, size, digest));
    say("   请把包文件与 .sha256 一起推送到异地介质(方案 17.12 周推云端)\n");
    step(AdminStep::BackupReported);
    return {};
}

}  // namespace kavo::admin_folders

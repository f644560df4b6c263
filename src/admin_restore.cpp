#include "src/admin_restore.hpp"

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

// The first run of characters between Unicode white space, or empty when there is none.
std::string_view first_token(std::string_view valid) {
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < valid.size()) {
        const std::size_t at = pos;
        const bool white = kavo_core::text::is_white_space(kavo_core::text::next_char(valid, pos));
        if (start == std::string_view::npos) {
            if (!white) start = at;
        } else if (white) {
            return valid.substr(start, at - start);
        }
    }
    return start == std::string_view::npos ? std::string_view() : valid.substr(start);
}

// The package's bytes in order: read from the file in pieces when it is a regular file, or
// held whole when it is a pipe or the like, whose length is known only at its end.
class PackageReader {
public:
    static Result<PackageReader> open(const std::string& path) {
        PackageReader p;
        p.fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (p.fd_.fd < 0) return fail(kavo_core::os_error_text(errno));
        struct stat st {};
        if (::fstat(p.fd_.fd, &st) != 0) return fail(kavo_core::os_error_text(errno));
        if (S_ISDIR(st.st_mode)) return fail(kavo_core::os_error_text(EISDIR));
        if (S_ISREG(st.st_mode)) {
            p.size_ = static_cast<std::uint64_t>(st.st_size);
            return p;
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(p.fd_.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(kavo_core::os_error_text(errno));
            if (n == 0) break;
            p.held_.append(buf, static_cast<std::size_t>(n));
        }
        p.whole_ = true;
        p.size_ = p.held_.size();
        return p;
    }

    std::uint64_t size() const { return size_; }

    // The next `n` bytes into `out`.
    Result<void> read(char* out, std::size_t n) {
        if (whole_) {
            std::copy_n(held_.data() + at_, n, out);
            at_ += n;
            return {};
        }
        while (n > 0) {
            const ssize_t r = ::read(fd_.fd, out, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(kavo_core::os_error_text(errno));
            if (r == 0) return fail("包文件在读取中变短, 无法恢复");
            out += r;
            n -= static_cast<std::size_t>(r);
        }
        return {};
    }

    // Hashes what is left of the package.
    Result<void> hash_rest(Sha256& sha, std::uint64_t from) {
        const std::unique_ptr<char[]> buf(new char[kavo_guardian::kChunk]);
        for (std::uint64_t left = size_ - from; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kavo_guardian::kChunk));
            if (auto r = read(buf.get(), n); !r) return r;
            sha.update(std::string_view(buf.get(), n));
            left -= n;
        }
        return {};
    }

private:
    Fd fd_;
    std::uint64_t size_ = 0;
    bool whole_ = false;
    std::string held_;
    std::size_t at_ = 0;
};

// The folder a restore unpacks into, beside the data folder, with the folders made above it;
// all removed again unless the restore put it in place. It is held (see make_held) for the
// restore's whole life, so that no other restore takes it for a leftover.
class FreshFolder {
public:
    ~FreshFolder() {
        if (placed_) return;
        if (!path_.empty()) remove_at(AT_FDCWD, {path_, S_IFDIR});
        for (auto it = made_above_.rbegin(); it != made_above_.rend(); ++it) ::rmdir(it->c_str());
    }

    // `data_dir` in the form of folder_path.
    Result<void> make(const std::string& data_dir) {
        const std::filesystem::path above = std::filesystem::path(data_dir).parent_path();
        // Each missing folder above is made and noted, so that a refused restore takes it away.
        std::filesystem::path at;
        for (const auto& part : above) {
            at /= part;
            if (::mkdir(at.c_str(), 0777) == 0) made_above_.push_back(at);
            else if (errno != EEXIST) return fail(kavo_core::os_error_text(errno));
        }
        auto made = make_held(fmt::format("{}.restoring-{}", data_dir, ::getpid()), [](const std::string& n) {
            return ::mkdir(n.c_str(), 0777) == 0 ? ::open(n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                                 : -1;
        });
        if (!made) return std::unexpected(made.error());
        path_ = std::move(made->first);
        held_ = std::move(made->second);
        return {};
    }

    // Whether two folders on its file system trade names in one step (renameat2 with
    // RENAME_EXCHANGE; exFAT, NFS, CIFS and many FUSE file systems refuse it): two empty folders
    // made inside this one, still empty, try it and go again.
    Result<bool> can_exchange() const {
        const std::string a = path_ + "/a", b = path_ + "/b";
        for (const auto& n : {a, b})
            if (::mkdir(n.c_str(), 0777) != 0) return fail(kavo_core::os_error_text(errno));
        const int err = exchange_names(a, b);
        for (const auto& n : {a, b})
            if (::rmdir(n.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
        return err == 0;
    }

    // Gives the folder the first free aside name of `stem` (see set_aside).
    Result<std::string> set_aside(const std::string& stem);

    const std::string& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    std::string path_;
    Fd held_;
    std::vector<std::filesystem::path> made_above_;
    bool placed_ = false;
};

// Renames the folder `from` to the first free name of `stem`, "{stem}", "{stem}-1",
// "{stem}-2", ..., never over anything: restores in one second form the same aside name.
Result<std::string> set_aside(const std::string& from, const std::string& stem) {
    const auto [name, err] = first_free(stem, [&](const std::string& to) {
        return rename_no_replace(AdminRename::Aside, from, to);
    });
    if (err != 0) return fail(kavo_core::os_error_text(err));
    return name;
}

Result<std::string> FreshFolder::set_aside(const std::string& stem) {
    auto name = admin_folders::set_aside(path_, stem);
    if (name) path_ = *name;
    return name;
}

// Puts the restored folder `fresh` (holding `count` files) in the place of the data folder
// `data_dir` (in the form of folder_path), and gives the aside name the old data folder now
// has, or "" when there was none.
//
// Where two folders trade names in one step (`one_step`), there is always a data folder: the
// restored one first takes the aside name and then trades places with the old one, so a kill
// in between leaves the old one in place with the restored one beside it, and a kill after
// leaves both where they belong. Elsewhere the old one is renamed aside and then the restored
// one into its place: a kill between the two renames leaves no data folder, the old one under
// its aside name.
Result<std::string> put_in_place(FreshFolder& fresh, const std::string& data_dir, std::size_t count, bool one_step) {
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0) {
        if (count > 0) {
            if (const int err = rename_names(AdminRename::Place, fresh.path(), data_dir); err != 0)
                return fail(kavo_core::os_error_text(err));
            fresh.placed();
        }
        return std::string();
    }
    auto secs = unix_seconds();
    if (!secs) return std::unexpected(secs.error());
    const std::string stem = fmt::format("{}.broken-{}", data_dir, *secs);
    if (count == 0) {
        // An archive without files leaves no data folder, as unpacking it in place always did.
        return set_aside(data_dir, stem);
    }
    std::string aside;
    if (one_step) {
        auto named = fresh.set_aside(stem);
        if (!named) return std::unexpected(named.error());
        aside = std::move(*named);
        step(AdminStep::RestoreSwap);
        if (const int err = exchange_names(aside, data_dir); err != 0)
            return os_fail(err, "无法把恢复的库换到 " + data_dir);
    } else {
        auto named = set_aside(data_dir, stem);
        if (!named) return std::unexpected(named.error());
        aside = std::move(*named);
        step(AdminStep::RestoreSetAside);
        if (const int err = rename_names(AdminRename::Place, fresh.path(), data_dir); err != 0) {
            // The old one goes back to its place: a refused restore changes nothing. Where it
            // cannot, there is no data folder now, and the owner must learn where the old one is.
            if (rename_names(AdminRename::PutBack, aside, data_dir) != 0)
                return os_fail(err, fmt::format("无法把恢复的库换到 {}, 现库已保护为 {}", data_dir, aside));
            return fail(kavo_core::os_error_text(err));
        }
    }
    fresh.placed();
    return aside;
}

}  // namespace

Result<void> restore(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "", "data");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, package_path, data_arg] = *parsed;
    if (data_arg.empty()) return fail("库目录参数为空");
    // Every name below is derived from this one form of the data folder's path.
    const std::string data_dir = folder_path(data_arg);
    remove_dead_restorings(data_dir);

    auto package = PackageReader::open(package_path);
    if (!package) return std::unexpected(package.error());
    const std::string sidecar = kavo_core::fs::read_text(package_path + ".sha256").value_or("");
    const std::string_view want = first_token(sidecar);
    // Without a digest to compare with, the package is not hashed at all.
    Sha256 sha;
    const auto hash = [&](std::string_view bytes) {
        if (!want.empty()) sha.update(bytes);
    };
    const auto digest_differs = [&] { return !want.empty() && want != sha.hex(); };
    const std::string kDigestDiffers = "包哈希不符(疑篡改/损坏), 拒绝恢复";

    // The sidecar's verdict comes before the package's own: a package that cannot even be
    // opened is still reported as not matching its digest when it does not.
    const std::uint64_t size = package->size();
    kavo_crypto::Header header{};
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kavo_crypto::kHeaderLen));
    if (auto r = package->read(header.data(), head); !r) return r;
    hash(std::string_view(header.data(), head));
    auto opener = kavo_crypto::Opener::start(std::string_view(header.data(), head), size, pass);
    if (!opener) {
        if (!want.empty()) {
            if (auto r = package->hash_rest(sha, head); !r) return r;
            if (digest_differs()) return fail(kDigestDiffers);
        }
        return std::unexpected(opener.error());
    }

    // One pass: every piece is hashed, decrypted and unpacked into a fresh folder beside the
    // data folder. What is unpacked is not authentic until the tag has been checked at the
    // end, so the data folder is not touched before then, and the fresh folder goes away on
    // any failure. The verdicts are given in the order of a check made before decrypting:
    // digest, then tag, then archive. How the fresh folder will take the data folder's place
    // is settled first.
    FreshFolder fresh;
    if (auto r = fresh.make(data_dir); !r) return r;
    const auto one_step = fresh.can_exchange();
    if (!one_step) return std::unexpected(one_step.error());
    // A file that cannot be written is named where it was to be restored.
    kavo_guardian::Unpacker unpacker(kavo_crypto::Opener::ciphertext_size(size), fresh.path(), data_dir);
    const std::unique_ptr<char[]> in(new char[kavo_guardian::kChunk]);
    const std::unique_ptr<char[]> plain(new char[kavo_guardian::kChunk]);
    bool malformed = false;
    for (std::uint64_t left = kavo_crypto::Opener::ciphertext_size(size); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kavo_guardian::kChunk));
        if (auto r = package->read(in.get(), n); !r) return r;
        const std::string_view piece(in.get(), n);
        hash(piece);
        if (auto r = opener->update(piece, plain.get()); !r) return r;
        // After a malformed record the rest is still decrypted: the tag decides which error
        // the owner sees.
        if (!malformed) malformed = !unpacker.feed(std::string_view(plain.get(), n));
        left -= n;
    }
    kavo_crypto::Tag tag{};
    if (auto r = package->read(tag.data(), tag.size()); !r) return r;
    hash(std::string_view(tag.data(), tag.size()));
    if (digest_differs()) return fail(kDigestDiffers);
    if (auto r = opener->finish(tag); !r) return r;
    auto count = unpacker.finish();
    if (!count) return std::unexpected(count.error());
    step(AdminStep::RestoreUnpacked);
    // On the disk before it takes the data folder's place: after a power cut the restored
    // folder must not hold files that are empty or missing. One flush of the file system
    // takes every new file and folder there at once.
    if (*count > 0)
        if (auto r = kavo_core::fs::sync_file_system(fresh.path()); !r)
            return fail(std::move(r.error()).with_context("无法把恢复的文件写入磁盘"));

    // Authentic and whole: only now does the data folder move.
    auto aside = put_in_place(fresh, data_dir, *count, *one_step);
    if (!aside) return std::unexpected(aside.error());
    step(AdminStep::RestoreSwapped);
    if (!aside->empty()) say(fmt::format("⚠ 现库已保护为 {}\n", *aside));
    // The renames themselves, in the folder that holds the data folder.
    if (*count > 0 || !aside->empty())
        if (auto r = kavo_core::fs::sync_path(folder_of(data_dir)); !r) return r;
    say(fmt::format("✅ 恢复完成: {} 共 {} 个文件(恢复后请重启服务并做召回验证)\n", data_arg, *count));
    return {};
}

}  // namespace kavo::admin_folders

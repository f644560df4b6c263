#include "src/admin.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"
#include "kavo_crypto/package.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_guardian/archive.hpp"

namespace kavo {

using kavo_core::fail;
using kavo_core::Result;

namespace {

// The commands talk to the owner with plain writes on standard output, not log lines.
void say(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

Result<std::uint64_t> unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return fail("系统时钟早于 1970-01-01, 无法取时间");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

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

// SHA-256 over bytes given in pieces.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    // 64 lower-case hexadecimal digits, most significant nibble first.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * len);
        for (unsigned int i = 0; i < len; ++i) {
            out.push_back(kHex[md[i] >> 4]);
            out.push_back(kHex[md[i] & 0x0F]);
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The package being written, under a temporary name beside its own; removed unless it has
// been renamed into place.
struct PendingFile {
    std::string path;
    int fd = -1;
    bool created = false;  // until then, whatever has that name is not ours
    bool placed = false;
    ~PendingFile() {
        if (fd >= 0) ::close(fd);
        if (created && !placed) ::unlink(path.c_str());
    }
};

Result<void> backup(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "data", "backups");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, data_dir, backup_dir] = *parsed;

    // An empty backup folder means the working directory, which exists already.
    if (!backup_dir.empty())
        if (auto r = kavo_core::fs::create_dirs(backup_dir); !r) return r;
    // Every refusal of the archive comes from the plan, before a byte is written.
    auto plan = kavo_guardian::Packer::plan(data_dir);
    if (!plan) return std::unexpected(plan.error());
    if (plan->planned_size() > kavo_crypto::kMaxPlaintext) return fail("加密失败");
    auto sealer = kavo_crypto::Sealer::start(pass);
    if (!sealer) return std::unexpected(sealer.error());

    auto secs = unix_seconds();
    if (!secs) return std::unexpected(secs.error());
    const std::string path = (std::filesystem::path(backup_dir) / fmt::format("kavo-mem-{}.kavo", *secs)).string();

    // The archive goes through the cipher piece by piece into a file beside the package; the
    // sidecar's digest is taken over the package bytes as they are written.
    PendingFile out{path + ".tmp"};
    out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) return fail(kavo_core::os_error_text(errno));
    out.created = true;
    Sha256 sha;
    std::uint64_t size = 0;
    const auto emit = [&](std::string_view bytes) {
        sha.update(bytes);
        size += bytes.size();
        return kavo_core::fs::write_all(out.fd, bytes);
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
    // Both files are on the disk, whole, before the owner is told the backup is done.
    if (auto r = kavo_core::fs::finish_replace(std::exchange(out.fd, -1), out.path, path); !r) return r;
    out.placed = true;

    const std::string digest = sha.hex();
    if (auto r = kavo_core::fs::write_replace(path + ".sha256", fmt::format("{}  {}\n", digest, path)); !r) return r;

    say(fmt::format("✅ 备份完成: {} ({} 字节, sha256={})\n", path, size, digest));
    say("   请把包文件与 .sha256 一起推送到异地介质(方案 17.12 周推云端)\n");
    return {};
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
// all removed again unless the restore put it in place.
class FreshFolder {
public:
    ~FreshFolder() {
        if (placed_) return;
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        for (auto it = made_above_.rbegin(); it != made_above_.rend(); ++it) ::rmdir(it->c_str());
    }

    Result<void> make(const std::string& data_dir) {
        std::string base = data_dir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        const std::filesystem::path above = std::filesystem::path(base).parent_path();
        // Each missing folder above is made and noted, so that a refused restore takes it away.
        std::filesystem::path at;
        for (const auto& part : above) {
            at /= part;
            if (::mkdir(at.c_str(), 0777) == 0) made_above_.push_back(at);
            else if (errno != EEXIST) return fail(kavo_core::os_error_text(errno));
        }
        const std::string stem = fmt::format("{}.restoring-{}", base, ::getpid());
        for (int k = 0;; ++k) {
            const std::string name = k == 0 ? stem : fmt::format("{}-{}", stem, k);
            if (::mkdir(name.c_str(), 0777) == 0) {
                path_ = name;
                return {};
            }
            if (errno != EEXIST || k == 1000) return fail(kavo_core::os_error_text(errno));
        }
    }

    const std::string& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    std::string path_;
    std::vector<std::filesystem::path> made_above_;
    bool placed_ = false;
};

// Flushes every file and folder below `root`, and `root` itself, to the disk.
Result<void> sync_tree(const std::string& root) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) continue;
        if (auto r = kavo_core::fs::sync_path(it->path()); !r) return r;
    }
    if (ec) return fail(kavo_core::os_error_text(ec.value()));
    return kavo_core::fs::sync_path(root);
}

Result<void> restore(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "", "data");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, package_path, data_dir] = *parsed;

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
    // digest, then tag, then archive.
    FreshFolder fresh;
    if (auto r = fresh.make(data_dir); !r) return r;
    kavo_guardian::Unpacker unpacker(kavo_crypto::Opener::ciphertext_size(size), fresh.path());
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
    // On the disk before it takes the data folder's place: after a power cut the restored
    // folder must not hold files that are empty or missing.
    if (*count > 0)
        if (auto r = sync_tree(fresh.path()); !r) return r;

    // Authentic and whole: only now does the data folder move.
    struct stat st {};
    std::string aside;
    if (::stat(data_dir.c_str(), &st) == 0) {
        auto secs = unix_seconds();
        if (!secs) return std::unexpected(secs.error());
        aside = fmt::format("{}.broken-{}", data_dir, *secs);
        if (::rename(data_dir.c_str(), aside.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
    }
    // An archive without files leaves no data folder, as unpacking it in place always did.
    if (*count > 0) {
        if (::rename(fresh.path().c_str(), data_dir.c_str()) != 0) {
            const int err = errno;
            if (!aside.empty()) ::rename(aside.c_str(), data_dir.c_str());
            return fail(kavo_core::os_error_text(err));
        }
        fresh.placed();
    }
    if (!aside.empty()) say(fmt::format("⚠ 现库已保护为 {}\n", aside));
    // The renames themselves, in the folder that holds the data folder.
    if (*count > 0 || !aside.empty()) {
        std::string base = data_dir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::filesystem::path above = std::filesystem::path(base).parent_path();
        if (above.empty()) above = ".";
        if (auto r = kavo_core::fs::sync_path(above); !r) return r;
    }
    say(fmt::format("✅ 恢复完成: {} 共 {} 个文件(恢复后请重启服务并做召回验证)\n", data_dir, *count));
    return {};
}

Result<void> verify_audit(const std::vector<std::string>& args) {
    const std::string path = args.size() > 3 ? args[3] : "data/audit.log";
    auto lines = kavo_exec::audit::Audit::verify(path);
    if (!lines) {
        say(fmt::format("⛔ {}\n", lines.error().top()));
        return fail("审计链校验失败");
    }
    say(fmt::format("✅ 审计链完好: {} 共 {} 条\n", path, *lines));
    return {};
}

}  // namespace

Result<std::tuple<std::string, std::string, std::string>> parse3(const std::vector<std::string>& args,
                                                                  std::string_view default4,
                                                                  std::string_view default5) {
    if (args.size() < 4 || args[3].empty()) return fail("缺口令文件参数");
    auto content = kavo_core::fs::read_text(args[3]);
    if (!content) return std::unexpected(content.error());
    const std::string pass(kavo_core::text::trim(*content));
    if (pass.empty()) return fail("口令文件为空");
    return std::tuple{pass, args.size() > 4 ? args[4] : std::string(default4),
                      args.size() > 5 ? args[5] : std::string(default5)};
}

std::string sha2_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

Result<void> admin(const std::vector<std::string>& args) {
    const std::string_view cmd = args.size() > 2 ? std::string_view(args[2]) : std::string_view();
    if (args.size() <= 2 || (cmd != "backup" && cmd != "restore" && cmd != "verify-audit")) return fail(kAdminUsage);
    if (cmd == "backup") return backup(args);
    if (cmd == "restore") return restore(args);
    return verify_audit(args);
}

}  // namespace kavo

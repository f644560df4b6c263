/*
 * Seals and opens packages laid out as a header (magic bytes, salt, nonce), then AES-256-GCM
 * ciphertext as long as the plaintext, then the tag. The key is derived from a passphrase with
 * Argon2id over the package's salt, or is passed in directly by the *_with_key variants. Sealer
 * and Opener stream the work in order: start, then update any number of times, then finish, which
 * resets the cipher context so that later calls fail. seal and open do the same over whole
 * buffers, and open wipes its output unless the tag checks.
 */
#include "kavo_crypto/package.hpp"

#include <algorithm>
#include <climits>
#include <tuple>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kavo_crypto {

using kavo_core::fail;
using kavo_core::Result;

void detail::CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

namespace {

// These Argon2 costs enter every derived key, so changing any of them stops packages sealed with a
// passphrase from opening.
constexpr std::uint32_t kArgonMemoryKiB = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kKeyLen = 32;
// EVP takes int lengths; larger pieces go through in parts.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

// The first message is for input that is not a package at all; the second covers a wrong
// passphrase, tampering and a package too short for a tag alike, so a caller cannot tell those
// apart.
const std::string kBadMagic = "不是 KAVO 加密包或已截断";
const std::string kDecryptFailed = "解密失败: 口令错误或包被篡改";

// Key's size is checked again at run time against the cipher's key length in gcm_with_key.
static_assert(std::tuple_size_v<Key> == kKeyLen);

// A derived key, wiped when it goes out of scope (the cipher context keeps its own copy
// and wipes it when freed).
struct WipedKey {
    Key bytes{};
    // Runs on every return path, failures included.
    ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> derive(std::string_view pass, const unsigned char* salt, WipedKey& key) {
    // Checked before pwdlen is narrowed to 32 bits below, so an oversized passphrase fails instead
    // of being cut short.
    if (pass.size() > ARGON2_MAX_PWD_LENGTH) return fail(std::string("密钥派生失败: ") + argon2_error_message(ARGON2_PWD_TOO_LONG));
    argon2_context ctx{};
    ctx.out = key.bytes.data();
    ctx.outlen = static_cast<std::uint32_t>(key.bytes.size());
    // argon2 only writes to the password when asked to clear it, which we do not.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pass.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(pass.size());
    ctx.salt = const_cast<std::uint8_t*>(salt);
    // `salt` must point to kSaltLen readable bytes.
    ctx.saltlen = kSaltLen;
    ctx.t_cost = kArgonPasses;
    ctx.m_cost = kArgonMemoryKiB;
    ctx.lanes = kArgonLanes;
    ctx.threads = kArgonLanes;
    // The version is fixed so that the same passphrase and salt keep deriving the same key.
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) return fail(std::string("密钥派生失败: ") + argon2_error_message(rc));
    return {};
}

// A GCM context keyed with `key`, given the nonce, for encryption or decryption.
Result<detail::CipherCtx> gcm_with_key(const WipedKey& key, const unsigned char* nonce, bool encrypt) {
    // Every setup failure, allocation included, returns this same message.
    detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("密钥长度异常");
    const EVP_CIPHER* cipher = EVP_aes_256_gcm();
    if (EVP_CIPHER_get_key_length(cipher) != static_cast<int>(key.bytes.size())) return fail("密钥长度异常");
    // The nonce length must be set after the cipher is chosen but before the nonce is given; the
    // last call passes -1 so the direction chosen first stays.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, -1) != 1)
        return fail("密钥长度异常");
    return ctx;
}

// Runs `in` through the cipher into `out` (same length; GCM is a stream mode).
bool run(EVP_CIPHER_CTX* ctx, std::string_view in, char* out) {
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out);
    std::size_t len = in.size();
    while (len > 0) {
        // Caps each call at 2^30 bytes so the cast to int cannot overflow: 3 GiB of input goes
        // through as three calls. Empty input makes no call and succeeds.
        const std::size_t n = std::min(len, kMaxCall);
        int written = 0;
        // GCM writes exactly as many bytes as it reads, so any other count is treated as failure.
        if (EVP_CipherUpdate(ctx, dst, &written, src, static_cast<int>(n)) != 1 || static_cast<std::size_t>(written) != n)
            return false;
        src += n;
        dst += n;
        len -= n;
    }
    return true;
}

}  // namespace

Result<Sealer> Sealer::start_with(std::string_view pass, const Salt& salt, const Nonce& nonce) {
    WipedKey key;
    if (auto r = derive(pass, salt.data(), key); !r) return std::unexpected(r.error());
    return start_with_key(key.bytes, salt, nonce);
}

Result<Sealer> Sealer::start_with_key(const Key& k, const Salt& salt, const Nonce& nonce) {
    Sealer s;
    // The caller's key is copied so that this copy is wiped on return; the caller's own array is
    // left as it is.
    WipedKey key;
    key.bytes = k;
    auto ctx = gcm_with_key(key, nonce.data(), true);
    if (!ctx) return std::unexpected(ctx.error());
    s.ctx_ = std::move(*ctx);
    // The header gets magic, salt and nonce in that order, the order Opener reads them back in.
    auto at = std::copy(kMagic.begin(), kMagic.end(), s.header_.begin());
    at = std::copy(salt.begin(), salt.end(), at);
    std::copy(nonce.begin(), nonce.end(), at);
    return s;
}

Result<Sealer> Sealer::start(std::string_view pass) {
    // The salt is drawn first, then the nonce, both fresh for every package.
    Salt salt{};
    Nonce nonce{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return fail("随机源不可用");
    return start_with(pass, salt, nonce);
}

Result<void> Sealer::update(std::string_view in, char* out) {
    // Comparing against the remaining allowance rather than adding avoids overflow, as total_
    // never exceeds kMaxPlaintext; after finish, ctx_ is empty and this fails.
    if (!ctx_ || in.size() > kMaxPlaintext - total_) return fail("加密失败");
    if (!run(ctx_.get(), in, out)) return fail("加密失败");
    total_ += in.size();
    return {};
}

Result<Tag> Sealer::finish() {
    Tag tag{};
    int tail = 0;
    unsigned char none[16];
    // GCM finalization writes no bytes, so any nonzero tail is an error; the tag can only be taken
    // after finalization.
    if (!ctx_ || EVP_EncryptFinal_ex(ctx_.get(), none, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
        return fail("加密失败");
    // The context is dropped so the Sealer cannot be used again after its tag is given.
    ctx_.reset();
    return tag;
}

namespace {

// The checks that need no key; gives the salt's place in the header.
Result<const unsigned char*> check_header(std::string_view header, std::uint64_t package_size) {
    // A package no longer than its header has no body, so even one of exactly kHeaderLen bytes
    // with the right magic is refused as no package.
    if (package_size <= kHeaderLen || header.size() < kHeaderLen || header.substr(0, kMagic.size()) != kMagic)
        return fail(kBadMagic);
    // Too short to hold a tag: no key could make this authentic.
    if (package_size < kOverhead) return fail(kDecryptFailed);
    // The salt starts right after the magic, and the nonce follows the salt.
    return reinterpret_cast<const unsigned char*>(header.data()) + kMagic.size();
}

}  // namespace

Result<Opener> Opener::start(std::string_view header, std::uint64_t package_size, std::string_view pass) {
    auto salt = check_header(header, package_size);
    if (!salt) return std::unexpected(salt.error());
    WipedKey key;
    // The header is checked before the costly derivation, so a malformed package fails without
    // running Argon2.
    if (auto r = derive(pass, *salt, key); !r) return std::unexpected(r.error());
    return start_with_key(header, package_size, key.bytes);
}

Result<Opener> Opener::start_with_key(std::string_view header, std::uint64_t package_size, const Key& k) {
    auto salt = check_header(header, package_size);
    if (!salt) return std::unexpected(salt.error());
    WipedKey key;
    key.bytes = k;
    Opener o;
    auto ctx = gcm_with_key(key, *salt + kSaltLen, false);
    if (!ctx) return std::unexpected(ctx.error());
    o.ctx_ = std::move(*ctx);
    return o;
}

Result<void> Opener::update(std::string_view in, char* out) {
    // Plaintext written here is unauthenticated until finish succeeds.
    if (!ctx_ || !run(ctx_.get(), in, out)) return fail(kDecryptFailed);
    return {};
}

Result<void> Opener::finish(const Tag& tag) {
    Tag copy = tag;  // the set-tag call takes a mutable pointer
    int tail = 0;
    unsigned char none[16];
    const bool ok = ctx_ &&
                    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), copy.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx_.get(), none, &tail) == 1 && tail == 0;
    // The context is reset whether or not the tag matched, so a failed Opener cannot go on.
    ctx_.reset();
    if (!ok) return fail(kDecryptFailed);
    return {};
}

namespace {

Result<std::string> seal_all(Result<Sealer> sealer, std::string_view plaintext) {
    if (!sealer) return std::unexpected(sealer.error());
    // Checked before reserve, so an oversized input never reaches the allocation.
    if (plaintext.size() > kMaxPlaintext) return fail("加密失败");
    std::string out;
    out.reserve(plaintext.size() + kOverhead);
    out.append(sealer->header().data(), kHeaderLen);
    // resize zero-fills the body, which update then overwrites in place with the ciphertext.
    out.resize(kHeaderLen + plaintext.size());
    if (auto r = sealer->update(plaintext, out.data() + kHeaderLen); !r) return std::unexpected(r.error());
    auto tag = sealer->finish();
    if (!tag) return std::unexpected(tag.error());
    out.append(tag->data(), kTagLen);
    return out;
}

}  // namespace

Result<std::string> seal_with(std::string_view plaintext, std::string_view pass, const Salt& salt,
                              const Nonce& nonce) {
    return seal_all(Sealer::start_with(pass, salt, nonce), plaintext);
}

Result<std::string> seal(std::string_view plaintext, std::string_view pass) {
    return seal_all(Sealer::start(pass), plaintext);
}

Result<Key> derive_key(std::string_view pass, const Salt& salt) {
    WipedKey key;
    if (auto r = derive(pass, salt.data(), key); !r) return std::unexpected(r.error());
    return key.bytes;
}

Result<std::string> seal_with_key(std::string_view plaintext, const Key& key, const Salt& salt, const Nonce& nonce) {
    return seal_all(Sealer::start_with_key(key, salt, nonce), plaintext);
}

namespace {

Result<std::string> open_all(Result<Opener> opener, std::string_view package) {
    if (!opener) return std::unexpected(opener.error());
    const std::size_t n = Opener::ciphertext_size(package.size());
    std::string plain(n, '\0');
    Tag tag{};
    // The tag is read from the kTagLen bytes that follow the n ciphertext bytes after the header;
    // Opener::start has already refused packages shorter than kOverhead.
    std::copy_n(package.data() + kHeaderLen + n, kTagLen, tag.begin());
    auto ok = opener->update(package.substr(kHeaderLen, n), plain.data());
    if (ok) ok = opener->finish(tag);
    if (!ok) {
        // Unauthenticated plaintext never leaves this function.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(ok.error());
    }
    return plain;
}

// A package shorter than the header yields the whole package, which check_header then refuses.
std::string_view header_of(std::string_view package) { return package.substr(0, std::min(package.size(), kHeaderLen)); }

}  // namespace

Result<std::string> open(std::string_view package, std::string_view pass) {
    return open_all(Opener::start(header_of(package), package.size(), pass), package);
}

Result<std::string> open_with_key(std::string_view package, const Key& key) {
    return open_all(Opener::start_with_key(header_of(package), package.size(), key), package);
}

}  // namespace kavo_crypto

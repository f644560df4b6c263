#include "kavo_crypto/package.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kavo_core/bulk.hpp"

namespace kavo_crypto {

using kavo_core::fail;
using kavo_core::Result;

namespace {

constexpr std::uint32_t kArgonMemoryKiB = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kKeyLen = 32;
// GCM encrypts at most 2^32 - 2 blocks of 16 bytes under one nonce.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; larger buffers go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

const std::string kDecryptFailed = "解密失败: 口令错误或包被篡改";

static_assert(std::tuple_size_v<Key> == kKeyLen);

// A derived key, wiped when it goes out of scope.
struct WipedKey {
    Key bytes{};
    ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> derive(std::string_view pass, const unsigned char* salt, Key& key) {
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = static_cast<std::uint32_t>(key.size());
    // argon2 only writes to the password when asked to clear it, which we do not.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pass.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(pass.size());
    ctx.salt = const_cast<std::uint8_t*>(salt);
    ctx.saltlen = kSaltLen;
    ctx.t_cost = kArgonPasses;
    ctx.m_cost = kArgonMemoryKiB;
    ctx.lanes = kArgonLanes;
    ctx.threads = kArgonLanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (pass.size() > ARGON2_MAX_PWD_LENGTH) return fail(std::string("密钥派生失败: ") + argon2_error_message(ARGON2_PWD_TOO_LONG));
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) return fail(std::string("密钥派生失败: ") + argon2_error_message(rc));
    return {};
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A GCM context keyed and given the nonce, for encryption or decryption.
Result<Ctx> gcm(const Key& key, const unsigned char* nonce, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("密钥长度异常");
    const EVP_CIPHER* cipher = EVP_aes_256_gcm();
    if (EVP_CIPHER_get_key_length(cipher) != static_cast<int>(key.size())) return fail("密钥长度异常");
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, -1) != 1)
        return fail("密钥长度异常");
    return ctx;
}

// Runs `in` through the cipher into `out` (same length; GCM is a stream mode).
bool update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t len, unsigned char* out) {
    while (len > 0) {
        const std::size_t n = std::min(len, kChunk);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n)
            return false;
        in += n;
        out += n;
        len -= n;
    }
    return true;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<Key> derive_key(std::string_view pass, const Salt& salt) {
    Key key{};
    if (auto r = derive(pass, salt.data(), key); !r) return std::unexpected(r.error());
    return key;
}

Result<std::string> seal_with(std::string_view plaintext, std::string_view pass, const Salt& salt,
                              const Nonce& nonce) {
    WipedKey key;
    if (auto r = derive(pass, salt.data(), key.bytes); !r) return std::unexpected(r.error());
    return seal_with_key(plaintext, key.bytes, salt, nonce);
}

Result<std::string> seal_with_key(std::string_view plaintext, const Key& key, const Salt& salt, const Nonce& nonce) {
    auto ctx = gcm(key, nonce.data(), true);
    if (!ctx) return std::unexpected(ctx.error());
    if (plaintext.size() > kGcmMaxPlaintext) return fail("加密失败");

    // The package is sized once and written in place: no zero-filling of a buffer as large
    // as the whole data folder just to overwrite it. The size handed to the callback is not
    // used: libstdc++ 12 passes the grown capacity there, which can exceed the request.
    std::string out;
    bool ok = false;
    const std::size_t total = plaintext.size() + kOverhead;
    out.resize_and_overwrite(total, [&](char* p, std::size_t) {
        kavo_core::bulk::advise_huge_pages(p, total);
        std::copy(kMagic.begin(), kMagic.end(), p);
        std::copy(salt.begin(), salt.end(), p + kMagic.size());
        std::copy(nonce.begin(), nonce.end(), p + kMagic.size() + kSaltLen);
        unsigned char* body = reinterpret_cast<unsigned char*>(p) + kHeaderLen;
        int tail = 0;
        ok = update(ctx->get(), bytes(plaintext), plaintext.size(), body) &&
             EVP_EncryptFinal_ex(ctx->get(), body + plaintext.size(), &tail) == 1 && tail == 0 &&
             EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                 body + plaintext.size()) == 1;
        return ok ? total : 0;
    });
    if (!ok) return fail("加密失败");
    return out;
}

Result<std::string> seal(std::string_view plaintext, std::string_view pass) {
    // The salt is drawn first, then the nonce, both fresh for every package.
    Salt salt{};
    Nonce nonce{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return fail("随机源不可用");
    return seal_with(plaintext, pass, salt, nonce);
}

namespace {

// The checks that need no key; gives the salt's place in the package.
Result<const unsigned char*> check_header(std::string_view package) {
    if (package.size() <= kHeaderLen || package.substr(0, kMagic.size()) != kMagic)
        return fail("不是 KAVO 加密包或已截断");
    // Too short to hold a tag: no key could make this authentic.
    if (package.size() - kHeaderLen < kTagLen) return fail(kDecryptFailed);
    return bytes(package) + kMagic.size();
}

}  // namespace

Result<std::string> open(std::string_view package, std::string_view pass) {
    auto salt = check_header(package);
    if (!salt) return std::unexpected(salt.error());
    WipedKey key;
    if (auto r = derive(pass, *salt, key.bytes); !r) return std::unexpected(r.error());
    return open_with_key(package, key.bytes);
}

Result<std::string> open_with_key(std::string_view package, const Key& key) {
    auto salt = check_header(package);
    if (!salt) return std::unexpected(salt.error());
    const unsigned char* nonce = *salt + kSaltLen;
    const std::string_view sealed = package.substr(kHeaderLen);
    auto ctx = gcm(key, nonce, false);
    if (!ctx) return std::unexpected(ctx.error());

    const std::size_t n = sealed.size() - kTagLen;
    std::array<unsigned char, kTagLen> tag{};
    std::copy_n(bytes(sealed) + n, kTagLen, tag.begin());
    std::string plain;
    bool ok = false;
    // As in seal_with: only the requested size `n` is trusted, not the callback's argument.
    plain.resize_and_overwrite(n, [&](char* p, std::size_t) {
        kavo_core::bulk::advise_huge_pages(p, n);
        int tail = 0;
        ok = update(ctx->get(), bytes(sealed), n, reinterpret_cast<unsigned char*>(p)) &&
             EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx->get(), tag.data(), &tail) == 1 && tail == 0;
        // Unauthenticated plaintext never leaves this function.
        if (!ok) OPENSSL_cleanse(p, n);
        return ok ? n : 0;
    });
    if (!ok) return fail(kDecryptFailed);
    return plain;
}

}  // namespace kavo_crypto

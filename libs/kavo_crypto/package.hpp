#pragma once
// The sealed backup package: "KAVO", a 16-byte salt, a 12-byte nonce, then the plaintext
// under AES-256-GCM with its 16-byte tag. The key comes from the pass phrase through
// Argon2id (19456 KiB, 2 passes, 1 lane); nothing else is stored, so the parameters are fixed.
//
// GCM runs as a stream: `Sealer` and `Opener` take the plaintext or ciphertext in pieces of
// any size, so a package of any length is made or read in a fixed amount of memory. Only the
// tag needs the end. `seal` and `open` are the same operations over whole buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kavo_core/error.hpp"

// OpenSSL's cipher context, kept out of this header.
struct evp_cipher_ctx_st;

namespace kavo_crypto {

inline constexpr std::string_view kMagic = "KAVO";
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kHeaderLen = 4 + kSaltLen + kNonceLen;
// A package is always this much longer than its plaintext.
inline constexpr std::size_t kOverhead = kHeaderLen + kTagLen;
// GCM encrypts at most 2^32 - 2 blocks of 16 bytes under one nonce.
inline constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

using Salt = std::array<unsigned char, kSaltLen>;
using Nonce = std::array<unsigned char, kNonceLen>;
// The AES-256 key of a package, as Argon2id derives it from the pass phrase and the salt.
using Key = std::array<unsigned char, 32>;
using Header = std::array<char, kHeaderLen>;
using Tag = std::array<char, kTagLen>;

namespace detail {
struct CipherCtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
};
using CipherCtx = std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree>;
}  // namespace detail

// Makes a package from a plaintext given in pieces: the package is `header()`, then the
// output of every `update` in order, then the tag from `finish`.
class Sealer {
public:
    // Draws a fresh salt, then a fresh nonce, and derives the key from `pass` (byte for byte).
    static kavo_core::Result<Sealer> start(std::string_view pass);
    // The same with a given salt and nonce: equal inputs give equal packages, which lets
    // tests compare against packages computed by other tools. Never reuse them for backups.
    static kavo_core::Result<Sealer> start_with(std::string_view pass, const Salt& salt, const Nonce& nonce);
    // The same with the key already derived.
    static kavo_core::Result<Sealer> start_with_key(const Key& key, const Salt& salt, const Nonce& nonce);

    const Header& header() const { return header_; }
    // Encrypts `in` into `out`, which has room for `in.size()` bytes (it may be `in` itself).
    kavo_core::Result<void> update(std::string_view in, char* out);
    // Ends the plaintext and gives the tag that closes the package.
    kavo_core::Result<Tag> finish();

private:
    Sealer() = default;
    Header header_{};
    detail::CipherCtx ctx_;
    std::uint64_t total_ = 0;
};

// Reads a package given in pieces. The plaintext `update` gives is NOT authenticated: it may
// be forged or damaged until `finish` has checked the tag, so nothing may be made of it
// that outlives a failed `finish`.
class Opener {
public:
    // Checks the package's length and magic (no key is derived when they are wrong), then
    // derives the key from `pass` and the salt in `header`, the package's first bytes.
    static kavo_core::Result<Opener> start(std::string_view header, std::uint64_t package_size,
                                           std::string_view pass);
    // The same with the key already derived (the salt in `header` is not used).
    static kavo_core::Result<Opener> start_with_key(std::string_view header, std::uint64_t package_size,
                                                    const Key& key);
    // Bytes of ciphertext that follow the header, before the tag.
    static constexpr std::uint64_t ciphertext_size(std::uint64_t package_size) { return package_size - kOverhead; }

    kavo_core::Result<void> update(std::string_view in, char* out);
    // Checks the tag, the package's last 16 bytes, over everything given to `update`.
    kavo_core::Result<void> finish(const Tag& tag);

private:
    Opener() = default;
    detail::CipherCtx ctx_;
};

// Seals `plaintext` under `pass` (used byte for byte) with a fresh random salt and nonce.
kavo_core::Result<std::string> seal(std::string_view plaintext, std::string_view pass);

// Checks and decrypts a package; gives nothing of the plaintext unless the tag holds.
kavo_core::Result<std::string> open(std::string_view package, std::string_view pass);

// `seal` with a given salt and nonce (see `Sealer::start_with`).
kavo_core::Result<std::string> seal_with(std::string_view plaintext, std::string_view pass, const Salt& salt,
                                         const Nonce& nonce);

kavo_core::Result<Key> derive_key(std::string_view pass, const Salt& salt);

// `seal_with` and `open` with the key already derived: everything but the (deliberately
// slow) derivation, so that the package format can be checked at speed.
kavo_core::Result<std::string> seal_with_key(std::string_view plaintext, const Key& key, const Salt& salt,
                                             const Nonce& nonce);
kavo_core::Result<std::string> open_with_key(std::string_view package, const Key& key);

}  // namespace kavo_crypto

#pragma once
// The sealed backup package: "KAVO", a 16-byte salt, a 12-byte nonce, then the plaintext
// under AES-256-GCM with its 16-byte tag. The key comes from the pass phrase through
// Argon2id (19456 KiB, 2 passes, 1 lane); nothing else is stored, so the parameters are fixed.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "kavo_core/error.hpp"

namespace kavo_crypto {

inline constexpr std::string_view kMagic = "KAVO";
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kHeaderLen = 4 + kSaltLen + kNonceLen;
// A package is always this much longer than its plaintext.
inline constexpr std::size_t kOverhead = kHeaderLen + kTagLen;

using Salt = std::array<unsigned char, kSaltLen>;
using Nonce = std::array<unsigned char, kNonceLen>;

// Seals `plaintext` under `pass` (used byte for byte) with a fresh random salt and nonce.
kavo_core::Result<std::string> seal(std::string_view plaintext, std::string_view pass);

// Checks and decrypts a package; gives nothing of the plaintext unless the tag holds.
kavo_core::Result<std::string> open(std::string_view package, std::string_view pass);

// The AES-256 key of a package, as Argon2id derives it from the pass phrase and the salt.
using Key = std::array<unsigned char, 32>;
kavo_core::Result<Key> derive_key(std::string_view pass, const Salt& salt);

// `open` and `seal_with` with the key already derived: everything but the (deliberately
// slow) derivation, so that the package format can be checked at speed.
kavo_core::Result<std::string> open_with_key(std::string_view package, const Key& key);
kavo_core::Result<std::string> seal_with_key(std::string_view plaintext, const Key& key, const Salt& salt,
                                             const Nonce& nonce);

// `seal` with a given salt and nonce: the same inputs always give the same package, which
// lets tests compare against a package computed by other tools. Never reuse a salt and
// nonce for real backups.
kavo_core::Result<std::string> seal_with(std::string_view plaintext, std::string_view pass, const Salt& salt,
                                         const Nonce& nonce);

}  // namespace kavo_crypto

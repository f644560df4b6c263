/*
 * Checks the sealed package against a fixture made by other tools, and checks that streaming and
 * whole-buffer forms give and accept the same bytes however the data is cut. `seal_in_pieces` and
 * `open_in_pieces` drive `Sealer` and `Opener` one piece at a time, in the same order `seal` and
 * `open` follow. Refusals are told apart only by the top error text: the wrong-magic text for
 * short or foreign packages, and the tag text for everything else that fails. Other tests cover
 * round trips at many sizes, a fresh salt and nonce per seal, and exact pass-phrase matching.
 */
#include "kavo_crypto/package.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

using kavo_crypto::open;
using kavo_crypto::seal;

// Expected for packages of 32 bytes or fewer, or whose first four bytes are not the magic; every
// other refusal in these tests gives `kBadTag`.
const std::string kBadMagic = "不是 KAVO 加密包或已截断";
const std::string kBadTag = "解密失败: 口令错误或包被篡改";

// A missing file only fails an EXPECT and yields an empty string, so the callers' size or equality
// checks then fail too.
std::string fixture(const char* name) {
    std::ifstream f(std::string(KAVO_CRYPTO_TESTDATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

kavo_crypto::Salt golden_salt() {
    kavo_crypto::Salt salt{};
    // The text is exactly 16 bytes, so it fills `kSaltLen` with nothing left over and nothing cut.
    const std::string text = "kavo-golden-salt";
    std::copy(text.begin(), text.end(), salt.begin());
    return salt;
}

kavo_crypto::Nonce golden_nonce() {
    kavo_crypto::Nonce nonce{};
    // Gives the bytes 0xA0 through 0xAB for the twelve nonce positions.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(0xA0 + i);
    return nonce;
}

// Seals `plain` through a Sealer fed in pieces of `piece` bytes.
std::string seal_in_pieces(kavo_crypto::Sealer& s, std::string_view plain, std::size_t piece) {
    // One buffer of `piece` bytes is reused, and only `part.size()` bytes of it are appended,
    // since the last piece may be shorter. An empty plaintext skips the loop and gives the header
    // followed by the tag.
    std::string out(s.header().data(), kavo_crypto::kHeaderLen);
    std::string buf(piece, '\0');
    for (std::size_t at = 0; at < plain.size(); at += piece) {
        const auto part = plain.substr(at, piece);
        EXPECT_TRUE(s.update(part, buf.data()));
        out.append(buf.data(), part.size());
    }
    auto tag = s.finish();
    EXPECT_TRUE(tag);
    if (tag) out.append(tag->data(), tag->size());
    return out;
}

// Opens `package` through an Opener fed in pieces of `piece` bytes; the plaintext, or the
// error of the first step that refused.
kavo_core::Result<std::string> open_in_pieces(std::string_view package, std::string_view pass, std::size_t piece) {
    // The header slice is clamped, so a package shorter than the header still reaches `start`,
    // which is the step that refuses it.
    auto o = kavo_crypto::Opener::start(package.substr(0, std::min(package.size(), kavo_crypto::kHeaderLen)),
                                        package.size(), pass);
    if (!o) return std::unexpected(o.error());
    // Reached only once `start` has accepted the size, which needs at least 48 bytes, so
    // `ciphertext_size` does not wrap.
    const auto body = package.substr(kavo_crypto::kHeaderLen, kavo_crypto::Opener::ciphertext_size(package.size()));
    std::string plain, buf(piece, '\0');
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        if (auto r = o->update(part, buf.data()); !r) return std::unexpected(r.error());
        plain.append(buf.data(), part.size());
    }
    kavo_crypto::Tag tag{};
    // The tag is the last 16 bytes of the package.
    std::copy_n(package.end() - kavo_crypto::kTagLen, kavo_crypto::kTagLen, tag.begin());
    if (auto r = o->finish(tag); !r) return std::unexpected(r.error());
    return plain;
}

// Made by testdata/make_golden.py: the key by Debian's argon2 tool, the cipher by two other
// AES-GCM implementations, from the phrase, salt and nonce below.
TEST(Package, GoldenPackageMatchesIndependentTools) {
    const std::string golden = fixture("golden.kavo");
    const std::string plain = fixture("golden.plain");
    ASSERT_EQ(golden.size(), plain.size() + kavo_crypto::kOverhead);

    // With the fixed salt and nonce, `seal_with` must reproduce the fixture exactly.
    auto made = kavo_crypto::seal_with(plain, "口令 kavo 测试", golden_salt(), golden_nonce());
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, golden);

    auto opened = open(golden, "口令 kavo 测试");
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(*opened, plain);

    // The same package through the derived key alone.
    auto key = kavo_crypto::derive_key("口令 kavo 测试", golden_salt());
    ASSERT_TRUE(key) << key.error().chain();
    EXPECT_EQ(kavo_crypto::seal_with_key(plain, *key, golden_salt(), golden_nonce()).value(), golden);
    EXPECT_EQ(kavo_crypto::open_with_key(golden, *key).value(), plain);
    // A single flipped key bit must fail the tag check.
    kavo_crypto::Key other = *key;
    other[0] ^= 1;
    EXPECT_FALSE(kavo_crypto::open_with_key(golden, other));
}

// The golden package was computed by other tools: the streaming forms must make and read it
// byte for byte however the bytes are cut, across block boundaries included.
TEST(Package, StreamingMakesAndReadsTheGoldenPackageInAnyPieces) {
    const std::string golden = fixture("golden.kavo");
    const std::string plain = fixture("golden.plain");
    // Piece sizes of 1 and 5 cut through blocks, 16 matches the AES block, and 17 shifts each cut
    // across a block boundary.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17}, plain.size()}) {
        auto s = kavo_crypto::Sealer::start_with("口令 kavo 测试", golden_salt(), golden_nonce());
        ASSERT_TRUE(s) << s.error().chain();
        EXPECT_EQ(seal_in_pieces(*s, plain, piece), golden) << piece;
        auto back = open_in_pieces(golden, "口令 kavo 测试", piece);
        ASSERT_TRUE(back) << piece << ": " << back.error().chain();
        EXPECT_EQ(*back, plain) << piece;
    }
}

// A streamed package and a whole one are the same bytes, and each form opens the other's.
TEST(Package, StreamedAndWholePackagesAreInterchangeable) {
    // 3 MiB + 7 = 3145735 bytes. Pieces of 1048573 bytes give three full pieces plus a last piece
    // of 16 bytes.
    std::string plain((3 << 20) + 7, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131) ^ (i >> 13));
    auto whole = kavo_crypto::seal_with(plain, "pw", golden_salt(), golden_nonce());
    ASSERT_TRUE(whole);
    auto s = kavo_crypto::Sealer::start_with("pw", golden_salt(), golden_nonce());
    ASSERT_TRUE(s);
    const std::string streamed = seal_in_pieces(*s, plain, (1 << 20) - 3);
    EXPECT_EQ(streamed, *whole);
    EXPECT_EQ(open(streamed, "pw").value(), plain);

    auto fresh = kavo_crypto::Sealer::start("pw");
    ASSERT_TRUE(fresh);
    const std::string random_salted = seal_in_pieces(*fresh, plain, 1 << 20);
    EXPECT_EQ(open(random_salted, "pw").value(), plain);
    EXPECT_EQ(open_in_pieces(*seal(plain, "pw"), "pw", 65536).value(), plain);

    // The tag is what refuses a damaged package read in pieces; so does a wrong phrase.
    for (const std::size_t at : {std::size_t{4}, std::size_t{40}, std::size_t{1} << 21, streamed.size() - 1}) {
        std::string bad = streamed;
        bad[at] = static_cast<char>(bad[at] ^ 0x80);
        auto r = open_in_pieces(bad, "pw", 1 << 20);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().top(), kBadTag) << at;
    }
    // The phrase differs only in letter case.
    EXPECT_EQ(open_in_pieces(streamed, "pW", 1 << 20).error().top(), kBadTag);
}

TEST(Package, OpenerRefusesShortOrForeignPackages) {
    const std::string header = "KAVO" + std::string(28, 'x');
    struct Case {
        std::string header;
        std::uint64_t size;
        std::string error;
    };
    // Sizes 0, 4 and 32 leave no room past the header, and a lower-case magic is refused even at
    // 1000 bytes. At 33 and 47 the header is intact but there are fewer than 16 bytes for a tag,
    // and these fail with the tag error.
    const Case cases[] = {
        {"", 0, kBadMagic},
        {"KAVO", 4, kBadMagic},
        {header, 32, kBadMagic},
        {"kavo" + header.substr(4), 1000, kBadMagic},
        {header, 33, kBadTag},
        {header, 47, kBadTag},
    };
    for (const auto& c : cases) {
        auto o = kavo_crypto::Opener::start(c.header, c.size, "pw");
        ASSERT_FALSE(o) << c.size;
        EXPECT_EQ(o.error().top(), c.error) << c.size;
    }
    EXPECT_TRUE(kavo_crypto::Opener::start(header, 48, "pw"));
}

TEST(Package, RoundTripsAtEverySizeClass) {
    // Sizes around the short-string buffer and the AES block, then a large one.
    for (std::size_t n : {0, 1, 12, 15, 16, 17, 29, 30, 31, 32, 33, 47, 48, 1 << 20}) {
        std::string plain(n, '\0');
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + 3);
        auto p = seal(plain, "pass");
        ASSERT_TRUE(p) << n;
        // 48 is `kOverhead`: 4 magic bytes + 16 salt + 12 nonce + 16 tag.
        EXPECT_EQ(p->size(), n + 48);
        EXPECT_EQ(p->substr(0, 4), "KAVO");
        auto back = open(*p, "pass");
        ASSERT_TRUE(back) << n << ": " << back.error().top();
        EXPECT_EQ(*back, plain) << n;
    }
}

TEST(Package, EachSealIsFresh) {
    auto a = seal("二进制 data", "pass");
    auto b = seal("二进制 data", "pass");
    ASSERT_TRUE(a && b);
    // Bytes 4 to 19 are the salt and bytes 20 to 31 the nonce.
    EXPECT_NE(a->substr(4, 16), b->substr(4, 16));    // fresh salt
    EXPECT_NE(a->substr(20, 12), b->substr(20, 12));  // fresh nonce
    EXPECT_EQ(open(*a, "pass").value(), "二进制 data");
    EXPECT_EQ(open(*b, "pass").value(), "二进制 data");
}

TEST(Package, PassPhraseIsUsedByteForByte) {
    auto p = seal("secret", "phrase");
    ASSERT_TRUE(p);
    // A trailing space, a newline, a case change, the empty phrase and a prefix are each refused.
    // An empty phrase still works when the package was sealed with it.
    for (const char* other : {"phrase ", "phrase\n", "Phrase", "", "phras"}) {
        auto r = open(*p, other);
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error().top(), kBadTag);
    }
    auto empty = seal("x", "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(open(*empty, ""));
}

TEST(Package, EverySingleByteFlipIsRefused) {
    auto p = seal("a small plaintext of a few bytes", "pw");
    ASSERT_TRUE(p);
    for (std::size_t i = 0; i < p->size(); ++i) {
        std::string bad = *p;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        auto r = open(bad, "pw");
        ASSERT_FALSE(r) << "offset " << i;
        // Only the four magic bytes give the magic error. A flip in the salt, nonce, ciphertext or
        // tag shows up only as a failed tag.
        EXPECT_EQ(r.error().top(), i < 4 ? kBadMagic : kBadTag) << "offset " << i;
    }
}

TEST(Package, ShortPackages) {
    auto p = seal("", "pw");
    ASSERT_TRUE(p);
    // Sealing an empty plaintext gives exactly 48 bytes, so this is the whole header.
    const std::string header = p->substr(0, 32);
    EXPECT_EQ(open("", "pw").error().top(), kBadMagic);
    EXPECT_EQ(open("KAVO", "pw").error().top(), kBadMagic);
    EXPECT_EQ(open(header, "pw").error().top(), kBadMagic);  // exactly 32 bytes
    for (std::size_t extra = 1; extra < 16; ++extra) {       // 33 to 47 bytes: no room for a tag
        auto r = open(header + p->substr(32, extra), "pw");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().top(), kBadTag) << extra;
    }
    EXPECT_TRUE(open(*p, "pw"));  // 48 bytes: the empty plaintext
    // The magic is compared by exact bytes, so lower case is foreign.
    EXPECT_EQ(open(std::string("kavo") + p->substr(4), "pw").error().top(), kBadMagic);
}

}  // namespace

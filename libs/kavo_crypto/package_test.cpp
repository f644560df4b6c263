#include "kavo_crypto/package.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

using kavo_crypto::open;
using kavo_crypto::seal;

const std::string kBadMagic = "不是 KAVO 加密包或已截断";
const std::string kBadTag = "解密失败: 口令错误或包被篡改";

std::string fixture(const char* name) {
    std::ifstream f(std::string(KAVO_CRYPTO_TESTDATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Made by testdata/make_golden.py: the key by Debian's argon2 tool, the cipher by two other
// AES-GCM implementations, from the phrase, salt and nonce below.
TEST(Package, GoldenPackageMatchesIndependentTools) {
    const std::string golden = fixture("golden.kavo");
    const std::string plain = fixture("golden.plain");
    ASSERT_EQ(golden.size(), plain.size() + kavo_crypto::kOverhead);

    kavo_crypto::Salt salt{};
    const std::string salt_text = "kavo-golden-salt";
    std::copy(salt_text.begin(), salt_text.end(), salt.begin());
    kavo_crypto::Nonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(0xA0 + i);

    auto made = kavo_crypto::seal_with(plain, "口令 kavo 测试", salt, nonce);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, golden);

    auto opened = open(golden, "口令 kavo 测试");
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(*opened, plain);

    // The same package through the derived key alone.
    auto key = kavo_crypto::derive_key("口令 kavo 测试", salt);
    ASSERT_TRUE(key) << key.error().chain();
    EXPECT_EQ(kavo_crypto::seal_with_key(plain, *key, salt, nonce).value(), golden);
    EXPECT_EQ(kavo_crypto::open_with_key(golden, *key).value(), plain);
    kavo_crypto::Key other = *key;
    other[0] ^= 1;
    EXPECT_FALSE(kavo_crypto::open_with_key(golden, other));
}

TEST(Package, RoundTripsAtEverySizeClass) {
    // Sizes around the short-string buffer and the AES block, then a large one.
    for (std::size_t n : {0, 1, 12, 15, 16, 17, 29, 30, 31, 32, 33, 47, 48, 1 << 20}) {
        std::string plain(n, '\0');
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + 3);
        auto p = seal(plain, "pass");
        ASSERT_TRUE(p) << n;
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
    EXPECT_NE(a->substr(4, 16), b->substr(4, 16));    // fresh salt
    EXPECT_NE(a->substr(20, 12), b->substr(20, 12));  // fresh nonce
    EXPECT_EQ(open(*a, "pass").value(), "二进制 data");
    EXPECT_EQ(open(*b, "pass").value(), "二进制 data");
}

TEST(Package, PassPhraseIsUsedByteForByte) {
    auto p = seal("secret", "phrase");
    ASSERT_TRUE(p);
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
        EXPECT_EQ(r.error().top(), i < 4 ? kBadMagic : kBadTag) << "offset " << i;
    }
}

TEST(Package, ShortPackages) {
    auto p = seal("", "pw");
    ASSERT_TRUE(p);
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
    EXPECT_EQ(open(std::string("kavo") + p->substr(4), "pw").error().top(), kBadMagic);
}

}  // namespace

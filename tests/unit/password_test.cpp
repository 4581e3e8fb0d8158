// bcrypt hashing and verification of the server password.
#include <gtest/gtest.h>

#include <string>

#include "crypto/password.h"

using ostrel::bcryptHash;
using ostrel::bcryptVerify;

TEST(Bcrypt, HashThenVerifyRoundTrip) {
    auto h1 = bcryptHash("correct horse");
    auto h2 = bcryptHash("correct horse");
    ASSERT_TRUE(h1.ok()) << h1.error().text;
    ASSERT_TRUE(h2.ok()) << h2.error().text;
    EXPECT_EQ(h1.value().size(), 60u);
    EXPECT_EQ(h1.value().substr(0, 7), "$2b$10$");
    EXPECT_NE(h1.value(), h2.value()) << "every hash needs a fresh salt";
    EXPECT_TRUE(bcryptVerify("correct horse", h1.value()));
    EXPECT_TRUE(bcryptVerify("correct horse", h2.value()));
    EXPECT_FALSE(bcryptVerify("correct horsE", h1.value()));
    EXPECT_FALSE(bcryptVerify("", h1.value()));

    auto empty = bcryptHash("");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(bcryptVerify("", empty.value()));
    EXPECT_FALSE(bcryptVerify("x", empty.value()));
}

TEST(Bcrypt, VerifiesHashesMadeElsewhereUnderAllThreePrefixes) {
    // Published test vectors of the bcrypt algorithm (cost 5).
    EXPECT_TRUE(bcryptVerify("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    EXPECT_TRUE(bcryptVerify("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
    EXPECT_TRUE(bcryptVerify("U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    EXPECT_TRUE(bcryptVerify("U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    EXPECT_FALSE(bcryptVerify("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(Bcrypt, SeventyTwoBytesIsTheLimit) {
    const std::string p72(72, 'k');
    auto h = bcryptHash(p72);
    ASSERT_TRUE(h.ok()) << h.error().text;
    EXPECT_TRUE(bcryptVerify(p72, h.value()));
    // bcrypt itself ignores everything after byte 72, so a longer password would
    // otherwise match this hash.
    EXPECT_FALSE(bcryptVerify(p72 + "x", h.value()));

    auto tooLong = bcryptHash(std::string(73, 'k'));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().text, "password length exceeds 72 bytes");
}

TEST(Bcrypt, NulBytesCannotBeHashedOrMatched) {
    EXPECT_FALSE(bcryptHash(std::string("ab\0cd", 5)).ok());
    auto h = bcryptHash("ab");
    ASSERT_TRUE(h.ok());
    // crypt would stop reading at the NUL and see "ab".
    EXPECT_FALSE(bcryptVerify(std::string("ab\0cd", 5), h.value()));
}

TEST(Bcrypt, AnythingButABcryptHashNeverMatches) {
    auto h = bcryptHash("secret");
    ASSERT_TRUE(h.ok());
    const std::string good = h.value();
    const std::string notBcrypt[] = {
        "",
        "secret",  // a plain-text "hash" equal to the password
        // SHA-512 crypt of "secret": a valid hash, but not bcrypt
        "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.",
        "$2x$" + good.substr(4),  // the legacy buggy-variant prefix
        good.substr(0, 59),       // truncated
        good + " ",               // trailing junk
        good + "\n",
        "$2b$",
        "$2b$10$",
    };
    for (const auto& hash : notBcrypt) EXPECT_FALSE(bcryptVerify("secret", hash)) << hash;
    EXPECT_TRUE(bcryptVerify("secret", good));
}

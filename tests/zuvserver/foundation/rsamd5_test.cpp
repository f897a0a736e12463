/*
 * Checks the digests of strings and files against published values, using one temporary file that
 * is rewritten for each text. Once the file is removed, both file functions must throw.
 */
#include "zuvserver/foundation/rsamd5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

TEST(MD5, RFC1321TestSuite)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    char path[] = "/tmp/zuv_md5_XXXXXX";
    // mkstemp creates the file and opens it; only the name is needed, so the descriptor is closed
    // at once.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const auto& [text, digest] : cases)
    {
        EXPECT_EQ(zuv::MD5String(text), digest) << text;
        // The temporary stream is closed at the end of the statement, so the digest below sees the
        // whole text. trunc drops the longer or shorter text of the round before.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(zuv::MD5File(path), digest) << text;
    }
    // FIPS 180-2 example: SHA-256 of "abc".
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
    EXPECT_EQ(zuv::SHA256File(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::remove(path);
    EXPECT_THROW((void)zuv::MD5File(path), std::runtime_error);
    EXPECT_THROW((void)zuv::SHA256File(path), std::runtime_error);
}

/*
 * Checks the toolkit's MD5, SHA-1, AES-CBC and Base64 routines against known test vectors. Where a
 * command-line tool exists (sha1sum, md5sum, openssl enc, base64), it also checks them against
 * that tool run on the same bytes. Small helpers convert hex text to bytes and back, make seeded
 * pseudo-random data and run external programs. The TempFiles fixture gives each file-based test
 * its own directory, which sha1FromFile and the tools read from and which TearDown removes again.
 */
#include "Util/digests.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "Util/util.h"
#include "platform/system_port.h"

namespace {

using namespace toolkit;

// Reads two hex digits per byte. A trailing odd digit is dropped because the loop needs i + 1
// inside the string, so "abc" gives the single byte 0xab.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Writes the high nibble, then the low one, in lower case, so byte 0x3f becomes "3f". The unsigned
// char loop variable keeps bytes above 0x7f from sign-extending in the shift.
std::string toHex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) (hex += d[c >> 4]) += d[c & 15];
    return hex;
}

// Views the string's bytes as uint8_t for the AES calls. The pointer is only good while that
// string lives unchanged.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The same seed gives the same bytes on every run, so a failure repeats. Each byte is the low
// eight bits of one mt19937 output.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The first word of a program's output (the digest of md5sum and sha1sum).
std::string run(const std::vector<std::string>& argv) {
    auto result = platform::runProgram(argv);
    // A failing tool is reported but does not stop the test, and its output is still returned.
    EXPECT_EQ(result.exitStatus, 0) << argv[0];
    // Returns the whole output; callers cut the digest off its front by hex length, 40 characters
    // for SHA-1 and 32 for MD5.
    return result.output;
}

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so tmpl holds the created directory's
        // name afterwards.
        char tmpl[] = "/tmp/digests_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { deletePath(dir); }
    // Writes the bytes in binary mode under the fixture directory and returns the full path. A
    // file of the same name is replaced, which the loops rely on when they reuse names.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir;
};

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5Hex(c.text), c.digest) << c.text;
}

using Sha1File = TempFiles;

TEST_F(Sha1File, Fips180Vectors) {
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // Every vector goes through the same file "v", overwritten per case, so the file-reading path
    // is exercised up to a one-million-byte input.
    for (const auto& c : cases) EXPECT_EQ(sha1FromFile(write("v", c.text)), c.digest) << c.text.size();
}

TEST_F(Sha1File, UnreadableGivesNoDigest) {
    EXPECT_EQ(sha1FromFile(dir + "/missing"), "");
    EXPECT_EQ(sha1FromFile(dir), "");  // a directory opens but does not read
}

TEST_F(Sha1File, ContextsStartOverAfterFinal) {
    Sha1Context sha1;
    std::istringstream in("abc");
    sha1.update(in);
    EXPECT_EQ(sha1.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A second final with no update in between gives the digest of empty input, so final leaves
    // the context reset.
    EXPECT_EQ(sha1.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    Md5Context md5;
    // Fed as "ab" then "c", MD5 must match "abc" in one piece, so update keeps partial blocks
    // across calls.
    md5.update("ab", 2);
    md5.update("c", 1);
    EXPECT_EQ(md5.final(), "900150983cd24fb0d6963f7d28e17f72");
}

// Block-boundary sizes around the 64-byte block and its 8-byte length field.
TEST_F(Sha1File, AgreesWithCoreutils) {
    // 55 bytes plus one padding byte plus the 8-byte length fill exactly 64, while 56 needs a
    // second block. 1 << 20 and the +13 case cover many blocks and a partial last one.
    for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 127, 128, 1 << 20, (1 << 20) + 13}) {
        // The seed is the size, so every size gets different data.
        std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        std::string path = write("f" + std::to_string(size), bytes);
        EXPECT_EQ(sha1FromFile(path), run({"sha1sum", path}).substr(0, 40)) << size;
        EXPECT_EQ(md5Hex(bytes), run({"md5sum", path}).substr(0, 32)) << size;
    }
}

const std::string kSpKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kSpIv = "000102030405060708090a0b0c0d0e0f";
const std::string kSpPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// NIST SP 800-38A F.2.1, F.2.3, F.2.5. The cipher always pads, so the four
// published blocks are followed by one block of padding.
TEST(Aes, Sp80038aCbcVectors) {
    struct Case {
        AesKeySize size;
        std::string key, cipher;
    } cases[] = {
        {AES_128, kSpKey128,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {AES_192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    std::string iv = fromHex(kSpIv), plain = fromHex(kSpPlain);
    for (const auto& c : cases) {
        AesCipher aes(c.size);
        std::string key = fromHex(c.key);
        // keyLength is in bytes: 16, 24 and 32 for the three sizes, the same as the decoded key.
        EXPECT_EQ(aes.keyLength(), key.size());
        auto enc = aes.encryptCbc(u8(plain), plain.size(), u8(key), u8(iv));
        // 64 plaintext bytes are a whole number of blocks, so padding adds a full 16-byte block:
        // 64 + 16 = 80.
        ASSERT_EQ(enc.size, 80u);
        EXPECT_EQ(toHex(enc.str().substr(0, 64)), c.cipher) << c.size;
        auto dec = aes.decryptCbc(enc.data.get(), enc.size, u8(key), u8(iv));
        EXPECT_EQ(dec.str(), plain);
    }
}

TEST(Aes, PaddingAndRoundTrips) {
    AesCipher aes(AES_128);
    std::string key = fromHex(kSpKey128), iv = fromHex(kSpIv);
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 100}) {
        std::string plain = randomBytes(n, static_cast<unsigned>(n) + 7);
        auto enc = aes.encryptCbc(u8(plain), n, u8(key), u8(iv));
        // n / 16 * 16 + 16 gives 16 for n = 0 and n = 15, but 32 for n = 16, so there is always at
        // least one padding byte.
        EXPECT_EQ(enc.size, n / 16 * 16 + 16) << n;
        auto dec = aes.decryptCbc(enc.data.get(), enc.size, u8(key), u8(iv));
        EXPECT_EQ(dec.size, n);
        EXPECT_EQ(dec.str(), plain);
        // The decrypted buffer holds a zero byte after its size, so its data can also be read as C
        // text.
        EXPECT_EQ(dec.data.get()[n], 0) << "terminator after the data";
    }
}

TEST(Aes, UnusableInputGivesEmptyResult) {
    AesCipher aes;
    std::string key = fromHex(kSpKey128), iv = fromHex(kSpIv);
    std::string fifteen(15, 'x');
    // 15 bytes is not a whole block, so the result is empty; with size 0 the result carries no
    // buffer at all.
    EXPECT_TRUE(aes.decryptCbc(u8(fifteen), 15, u8(key), u8(iv)).empty());
    EXPECT_EQ(aes.decryptCbc(u8(fifteen), 0, u8(key), u8(iv)).data, nullptr);

    // Wrong keys: the last byte almost always falls outside 1..16.
    std::string plain = "a cloud token";
    auto enc = aes.encryptCbc(u8(plain), plain.size(), u8(key), u8(iv));
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        std::string wrong = randomBytes(16, 100 + i);
        if (aes.decryptCbc(enc.data.get(), enc.size, u8(wrong), u8(iv)).empty()) ++refused;
    }
    // Each wrong key comes from its own seed. The threshold of 50 of 64 leaves room for keys whose
    // last decrypted byte happens to look like valid padding.
    EXPECT_GE(refused, 50);

    // A last byte of 0 or 17 is refused; only the last padding byte counts.
    for (uint8_t last : {0, 17, 255}) {
        std::string block(16, 'p');
        block[15] = static_cast<char>(last);
        auto raw = aes.encryptCbc(u8(block), 16, u8(key), u8(iv));  // 2 blocks; drop the padding block
        // Passing only the first 16 bytes makes the block's own last byte the padding byte the
        // decryption checks.
        EXPECT_TRUE(aes.decryptCbc(raw.data.get(), 16, u8(key), u8(iv)).empty()) << int(last);
    }
    std::string loose(16, 'p');
    loose[15] = 3;  // bytes 13 and 14 are not 3
    auto raw = aes.encryptCbc(u8(loose), 16, u8(key), u8(iv));
    // Padding value 3 strips three bytes, 16 - 3 = 13, even though the two bytes before it are
    // 'p'.
    EXPECT_EQ(aes.decryptCbc(raw.data.get(), 16, u8(key), u8(iv)).str(), std::string(13, 'p'));
}

using AesOpenssl = TempFiles;

TEST_F(AesOpenssl, AgreesWithOpensslEnc) {
    AesCipher aes;
    // Sizes 0 and 16 get a full padding block; 5, 33 and 4096 test partial and multi-block inputs.
    for (std::size_t n : {0, 5, 16, 33, 4096}) {
        std::string plain = randomBytes(n, static_cast<unsigned>(n) + 3);
        std::string path = write("p", plain);
        std::string ours = aes.encryptCbc(u8(plain), n, u8(fromHex(kSpKey128)), u8(fromHex(kSpIv))).str();
        // With -K and -iv, openssl takes the raw key and IV in hex and pads by default, so its
        // output must equal ours byte for byte.
        auto theirs = platform::runProgram({"openssl", "enc", "-aes-128-cbc", "-K", kSpKey128, "-iv", kSpIv, "-in", path});
        EXPECT_EQ(theirs.exitStatus, 0);
        EXPECT_EQ(toHex(ours), toHex(theirs.output)) << n;

        std::string cpath = write("c", ours);
        // -d decrypts our ciphertext, so our padding must be what openssl accepts.
        auto back = platform::runProgram({"openssl", "enc", "-d", "-aes-128-cbc", "-K", kSpKey128, "-iv", kSpIv, "-in", cpath});
        EXPECT_EQ(back.output, plain);
    }
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        // Decoding must also reverse each vector exactly.
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

TEST(Base64, DecodeForms) {
    std::string bytes = "\xfb\xff\xbf\xfe";  // uses both 62 and 63
    EXPECT_EQ(base64Encode(bytes), "+/+//g==");
    EXPECT_EQ(base64Decode("-_-__g=="), bytes);  // section 5 alphabet
    // Dots in the padding positions are accepted in the same way as '='.
    EXPECT_EQ(base64Decode("-_-__g.."), bytes);
    EXPECT_EQ(base64Decode("-_-__g"), bytes);  // a short last group
    EXPECT_EQ(base64Decode("Zm9v\nYmFy\n"), "foobar");
    // Passing false makes a line break an error, where the default call above skips it.
    EXPECT_THROW(base64Decode("Zm9v\nYmFy", false), std::runtime_error);
    try {
        base64Decode("Zm*v");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input is not valid base64-encoded data.");
    }
    // An '=' at the start of a group, or inside one, is refused.
    EXPECT_THROW(base64Decode("=Zm9"), std::runtime_error);
    EXPECT_THROW(base64Decode("Z=m9"), std::runtime_error);
    // Five characters leave a last group of one character, too few for a byte. That is reported as
    // out_of_range, not runtime_error.
    EXPECT_THROW(base64Decode("Zm9vY"), std::out_of_range);
}

using Base64Tool = TempFiles;

TEST_F(Base64Tool, AgreesWithCoreutils) {
    // 1, 2 and 3 bytes end in two, one and no '='. 55 bytes encode to exactly 76 characters, one
    // full default line, while 56 give 80 and wrap. 1000 bytes give 1336 characters over several
    // lines.
    for (std::size_t n : {1, 2, 3, 55, 56, 1000}) {
        std::string bytes = randomBytes(n, static_cast<unsigned>(n) + 11);
        std::string path = write("b", bytes);
        // -w0 turns off wrapping, so the output is a single line of base64 text.
        std::string theirs = run({"base64", "-w0", path});
        EXPECT_EQ(base64Encode(bytes), theirs) << n;
        // base64 wraps at 76 columns by default: those line breaks are taken out.
        EXPECT_EQ(base64Decode(run({"base64", path})), bytes) << n;
    }
}

}  // namespace

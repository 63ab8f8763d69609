#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "internal/text/sha256.h"

namespace {

struct Vector {
    std::string name;
    std::string bytes;
    std::string digest;  // as sha256sum prints it
};

std::ostream& operator<<(std::ostream& out, const Vector& v) { return out << v.name; }

class Sha256Test : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Test, MatchesTheKnownDigest) {
    EXPECT_EQ(qelva::text::HexDigest(qelva::text::Sha256(GetParam().bytes)), GetParam().digest);
}

// FIPS 180-4's examples, then lengths around the padding's block edges (55
// bytes leave room for the length in one block, 56 do not), with the digests
// sha256sum printed for them, then a script with LF and with CRLF.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    ::testing::Values(
        Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"million_a", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Vector{"x55", std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        Vector{"x56", std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        Vector{"x63", std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        Vector{"x64", std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        Vector{"x65", std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
        Vector{"x119", std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        Vector{"script_lf", "echo ok\n", "4726de74e6ad02ddb5decee701960c06c6fd91a871f95238350941eed7dbb22a"},
        Vector{"script_crlf", "echo ok\r\n", "d3bedcbfb8c50605a896912a7b67f7baa6e0fdd5467ca638486a9e51ba5b7c9f"}),
    [](const ::testing::TestParamInfo<Vector>& info) { return info.param.name; });

}  // namespace

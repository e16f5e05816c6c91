// The digest code against the published SHA-256 test vectors (FIPS 180-2
// examples and the NIST one-million-'a' message), whole and fed in pieces
// that straddle the 64-byte block boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vintaro_launcher/base/sha256.hpp"

namespace sha256 = vintaro_launcher::sha256;

namespace {

// digest is the expected lowercase hex output, 64 characters.
struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

const Vector VECTORS[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, PublishedVectors) {
  for (const auto& v : VECTORS) EXPECT_EQ(sha256::hex(v.message), v.digest) << v.name;
}

TEST(Sha256, IncrementalUpdatesGiveTheSameDigest) {
  for (const auto& v : VECTORS) {
    // 55 is the longest message that still fits one block with its padding; 63, 64 and 65 sit on
    // the block size; 262144 is larger than every message but the million-'a' one, which it
    // splits.
    for (std::size_t piece : {1, 55, 63, 64, 65, 1000, 262144}) {
      sha256::Hasher h;
      // The last piece is cut to what remains, so no read goes past the end; the empty message
      // makes no update call at all, so a fresh Hasher must give the empty digest.
      for (std::size_t at = 0; at < v.message.size(); at += piece)
        h.update(v.message.data() + at, std::min(piece, v.message.size() - at));
      EXPECT_EQ(h.hex(), v.digest) << v.name << " in pieces of " << piece;
    }
  }
}

}  // namespace

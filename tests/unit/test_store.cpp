// The release store's format: content-defined cuts, the chunk index and
// stored objects.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vintaro_launcher/release/accept.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/store.hpp"
#include "vintaro_launcher/release/store_fetch.hpp"

namespace store = vintaro_launcher::store;

namespace {

using vtest::game_like;

// Splits data into the pieces that store::cuts describes. It walks an offset forward by each
// length in turn, so the pieces are only exact when the lengths add up to data.size(). For "abc",
// cuts gives {3} and this returns {"abc"}.
std::vector<std::string> chunks_of(const std::string& data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t len : store::cuts(data)) {
    out.push_back(data.substr(at, len));
    at += len;
  }
  return out;
}

}  // namespace

// An edit changes only the chunks around it: the rest of the file is cut
// where it was cut before, wherever it moved to.
TEST(StoreCuts, StayPutAroundAnEdit) {
  // 4u << 20 is 4,194,304 bytes. The bounds of 60 to 400 chunks keep the average chunk between
  // about 10.5 KB and 70 KB, so a broken cut rule that cuts far too often or almost never fails
  // here first.
  const std::string base = game_like(4u << 20, 7);
  const auto before = chunks_of(base);
  const std::set<std::string> known(before.begin(), before.end());
  ASSERT_GT(before.size(), 60u);
  ASSERT_LT(before.size(), 400u);
  // The last chunk is left out of the size check because it ends where the data ends and may be
  // shorter than MIN_CHUNK.
  for (std::size_t i = 0; i + 1 < before.size(); ++i) {
    EXPECT_GE(before[i].size(), store::MIN_CHUNK);
    EXPECT_LE(before[i].size(), store::MAX_CHUNK);
  }

  struct Case {
    const char* what;
    std::string edited;
    // The largest number of chunks of the edited text that may be missing from the original set.
    // Each bound allows for the chunk holding the edit and the neighbours whose cut points it can
    // move.
    std::size_t at_most_new;
  };
  // Each edited copy starts from the same base, so every case is measured against one set of known
  // chunks.
  std::string in_place = base, inserted = base, deleted = base, appended = base, two = base;
  // XOR with 0x5a changes every one of the 100 bytes and keeps the length, so nothing after the
  // edit moves.
  for (std::size_t i = 0; i < 100; ++i) in_place[1'000'000 + i] ^= 0x5a;
  // An insertion shifts every later byte by 1024. Only content-defined cuts find the same chunks
  // again after that.
  inserted.insert(300'000, game_like(1024, 99));
  deleted.erase(2'000'000, 5000);
  // Appending can lengthen the old last chunk and then adds about 100 KB of new chunks, hence the
  // looser bound of 8.
  appended += game_like(100'000, 3);
  // The comma operator writes both runs of 8 bytes in one step: one at 500,000 and one at
  // 3,500,000, far enough apart to touch separate chunks.
  for (std::size_t i = 0; i < 8; ++i) two[500'000 + i] = 'x', two[3'500'000 + i] = 'y';
  const std::vector<Case> cases{
      {"100 bytes changed in place", in_place, 2},
      {"1 KiB inserted", inserted, 2},
      {"5000 bytes deleted", deleted, 3},
      {"100 KB appended", appended, 8},
      {"two distant edits", two, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t fresh = 0;
    std::string joined;
    for (const auto& chunk : chunks_of(c.edited)) {
      // A chunk counts as fresh when its exact bytes were not among the original chunks; the bool
      // adds 0 or 1.
      fresh += known.count(chunk) == 0;
      joined += chunk;
    }
    // The pieces must rebuild the edited data byte for byte, so the cuts leave no gap and no
    // overlap.
    EXPECT_EQ(joined, c.edited);
    // Every edit changes some bytes, so at least one chunk must be new; zero would mean the
    // comparison itself is broken.
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, c.at_most_new);
  }
}

TEST(StoreCuts, CutsAtTheEndAndOnUniformData) {
  // Empty input gives no cuts at all, and data shorter than MIN_CHUNK gives a single cut of its
  // own length.
  EXPECT_TRUE(store::cuts("").empty());
  EXPECT_EQ(store::cuts("abc"), std::vector<std::size_t>{3});
  // Data with no cut point is cut at the largest size.
  const std::string zeros(3 * store::MAX_CHUNK + 5, '\0');
  // With 3 * MAX_CHUNK + 5 zero bytes, no content point ever triggers a cut. Every chunk therefore
  // stops at MAX_CHUNK and the 5 bytes left form the last one.
  EXPECT_EQ(store::cuts(zeros),
            (std::vector<std::size_t>{store::MAX_CHUNK, store::MAX_CHUNK, store::MAX_CHUNK, 5}));
  // A cut never depends on what follows the largest chunk.
  const std::string data = game_like(store::MAX_CHUNK * 2, 11);
  // cut on the first MAX_CHUNK bytes gives the same first length as cut on twice as much data.
  // This shows the choice reads no byte beyond MAX_CHUNK.
  EXPECT_EQ(store::cut(std::string_view(data).substr(0, store::MAX_CHUNK)), store::cut(data));
}

TEST(StoreIndex, RoundTripsAndRefusesWhatIsNotOne) {
  store::Index index;
  index.file_size = 70'000;
  index.packs = {store::sha256("pack one"), store::sha256("pack two")};
  // The fields run digest, size, stored, pack, offset. The first chunk is stored in fewer bytes
  // than its size, while the second is stored raw (stored equals size) in pack 1. The second
  // offset of 5,000,000,000 needs more than 32 bits. The sizes add up to 70,000, the file_size.
  index.chunks = {{store::sha256("a"), 40'000, 12'345, 0, 0},
                  {store::sha256("b"), 30'000, 30'000, 1, 5'000'000'000ull}};
  const std::string bytes = store::encode_index(index);
  const auto back = store::decode_index(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_size, 70'000u);
  EXPECT_EQ(back->packs, index.packs);
  ASSERT_EQ(back->chunks.size(), 2u);
  // This checks that an offset above 4 GiB survives the round trip unchanged.
  EXPECT_EQ(back->chunks[1].offset, 5'000'000'000ull);
  EXPECT_EQ(back->chunks[0].stored, 12'345u);

  // Copies the valid index, applies one change and encodes it. The encoder writes what it is
  // given, so each case tests only the decoder's refusal.
  const auto with = [&](auto change) {
    store::Index i = index;
    change(i);
    return store::encode_index(i);
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case breaks exactly one rule of a valid encoding, so a refusal can only come from that
  // rule.
  const std::vector<Case> cases{
      {"empty", ""},
      {"another magic", "VLCX" + bytes.substr(4)},
      {"another version", bytes.substr(0, 4) + '\2' + bytes.substr(5)},
      {"truncated", bytes.substr(0, bytes.size() - 1)},
      {"bytes left over", bytes + '\0'},
      {"chunk of no bytes", with([](store::Index& i) { i.chunks[0].size = 0; })},
      {"chunk above the largest", with([](store::Index& i) {
         // A chunk one byte above MAX_CHUNK is used. file_size is raised to match so that the sum
         // check still passes and only the size rule can refuse it.
         i.chunks[0].size = store::MAX_CHUNK + 1;
         i.file_size = i.chunks[0].size + i.chunks[1].size;
       })},
      {"stored above the size", with([](store::Index& i) { i.chunks[1].stored = 30'001; })},
      {"no stored bytes", with([](store::Index& i) { i.chunks[1].stored = 0; })},
      {"a pack not listed", with([](store::Index& i) { i.chunks[1].pack = 2; })},
      {"sizes not adding up", with([](store::Index& i) { i.file_size = 69'999; })},
      {"more chunks than bytes", bytes.substr(0, 5 + 3 + 1 + 64) + "\xff\xff\x03"},
      {"a number not in its shortest form", bytes.substr(0, 5) + "\xf0\xa2\x84\x00" + bytes.substr(8)},
  };
  // A refusal must also explain itself: decode_index fills why, and an empty reason counts as a
  // failure.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(store::decode_index(c.bytes, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(StorePackIndex, RoundTripsAndRefusesWhatIsNotOne) {
  store::PackIndex index;
  index.packs = {store::sha256("pack one"), store::sha256("pack two")};
  // The fields run file, pack, offset, stored. The third entry's stored size of CHUNKED_FROM - 1
  // is the largest the decoder accepts; CHUNKED_FROM itself is refused further down.
  index.files = {{0, 0, 0, 700}, {1, 0, 700, 1}, {5000, 1, 5'000'000'000ull, store::CHUNKED_FROM - 1}};
  const std::string bytes = store::encode_pack_index(index);
  const auto back = store::decode_pack_index(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->packs, index.packs);
  ASSERT_EQ(back->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->files[i].file, index.files[i].file);
    EXPECT_EQ(back->files[i].pack, index.files[i].pack);
    EXPECT_EQ(back->files[i].offset, index.files[i].offset);
    EXPECT_EQ(back->files[i].stored, index.files[i].stored);
  }
  // The bound is 101 bytes in all: a 5-byte header, one byte of pack count, two 32-byte digests,
  // one byte of file count, and at most 10 bytes for each of the three files.
  EXPECT_LT(bytes.size(), 5 + 1 + 64 + 1 + 3 * 10u) << "a few bytes per file";

  const auto with = [&](auto change) {
    store::PackIndex i = index;
    change(i);
    return store::encode_pack_index(i);
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"a chunk index", store::encode_index({})},
      {"another version", bytes.substr(0, 4) + '\2' + bytes.substr(5)},
      {"truncated", bytes.substr(0, bytes.size() - 1)},
      {"bytes left over", bytes + '\0'},
      {"no stored bytes", with([](store::PackIndex& i) { i.files[1].stored = 0; })},
      {"stored as a chunked file", with([](store::PackIndex& i) { i.files[2].stored = store::CHUNKED_FROM; })},
      {"a pack not listed", with([](store::PackIndex& i) { i.files[2].pack = 2; })},
      {"more files than bytes", bytes.substr(0, 5 + 1 + 64) + "\xff\xff\x03"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(store::decode_pack_index(c.bytes, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// Wanted packed files become runs: one pack each, in pack order, over gaps
// smaller than PACKED_GAP, each at most the wanted bytes' share of the
// parallel downloads (between PACKED_RUN_MIN and PACKED_RUN_MAX).
TEST(StorePackedRuns, CoverNearbyFilesOfOnePackUpToTheirShare) {
  // K and M are binary units. PACKED_RUN_MIN and PACKED_RUN_MAX correspond to 1 MiB and 4 MiB, as
  // the cases below rely on.
  constexpr std::uint64_t K = 1024, M = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<store::PackedWant> wanted;
    std::size_t parallel;
    // Runs are given as the keys of their files, in the order plan_runs lists them.
    std::vector<std::vector<std::size_t>> runs;  // the keys of each run, in order
  };
  // Tracing the cases: a gap of exactly PACKED_GAP still joins a run, while a gap of PACKED_GAP +
  // 1 starts a new one. With 4 × 600 KiB over 2 downloads the share is 1200 KiB, so two files fit
  // per run. With 6 × 900 KiB over 1 download the share is capped at 4 MiB, so four files (3600
  // KiB) fit and a fifth (4500 KiB) does not.
  const std::vector<Case> cases{
      {"back to back, given in any order", {{2, 0, 20 * K, 10 * K}, {1, 0, 10 * K, 10 * K}, {0, 0, 0, 10 * K}}, 8,
       {{0, 1, 2}}},
      {"a gap below PACKED_GAP is taken along, a larger one is not",
       {{0, 0, 0, 10 * K}, {1, 0, 10 * K + store::PACKED_GAP, 10 * K}, {2, 0, 20 * K + 2 * store::PACKED_GAP + 1, K}},
       8,
       {{0, 1}, {2}}},
      {"another pack", {{0, 0, 0, 10 * K}, {1, 1, 10 * K, 10 * K}}, 8, {{0}, {1}}},
      {"the same bytes twice", {{0, 0, 0, 10 * K}, {1, 0, 0, 10 * K}, {2, 0, 10 * K, 10 * K}}, 8, {{0, 1, 2}}},
      {"shared out over the downloads, 1 MiB each at least",
       {{0, 0, 0, 600 * K}, {1, 0, 600 * K, 600 * K}, {2, 0, 1200 * K, 600 * K}, {3, 0, 1800 * K, 600 * K}}, 2,
       {{0, 1}, {2, 3}}},
      {"4 MiB each at most",
       {{0, 0, 0, 900 * K}, {1, 0, 900 * K, 900 * K}, {2, 0, 1800 * K, 900 * K}, {3, 0, 2700 * K, 900 * K},
        {4, 0, 3600 * K, 900 * K}, {5, 0, 4500 * K, 900 * K}},
       1,
       {{0, 1, 2, 3}, {4, 5}}},
      {"a file above the bound alone", {{0, 0, 0, 10 * K}, {1, 0, 10 * K, M - 1}, {2, 0, M + 10 * K, 5 * M}}, 1,
       {{0, 1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // plan_runs sorts the wanted files by offset and groups them. Files are not dropped, so the
    // same byte range named twice keeps both keys in one run.
    const auto runs = store::plan_runs(c.wanted, c.parallel);
    std::vector<std::vector<std::size_t>> keys;
    for (const auto& r : runs) {
      keys.emplace_back();
      for (const auto& w : r.files) {
        keys.back().push_back(w.key);
        // Every file of a run lies in that run's pack and inside the run's byte range.
        EXPECT_EQ(w.pack, r.pack);
        EXPECT_GE(w.offset, r.offset);
        EXPECT_LE(w.offset + w.stored, r.offset + r.bytes);
      }
      // A run begins exactly at its first file, so no leading bytes are fetched.
      EXPECT_EQ(r.offset, r.files.front().offset);
    }
    EXPECT_EQ(keys, c.runs);
  }
}

TEST(StoreObject, UnpacksRawAndCompressedAndRefusesTheRest) {
  const std::string content = game_like(50'000, 5);
  // ZSTD_compressBound gives a buffer large enough for any input. After compressing at level 3,
  // the buffer is shrunk to the frame's real length.
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  // The content must actually compress, so the frame differs in length from the content and the
  // frame cases below test the decoding path.
  ASSERT_LT(frame.size(), content.size());

  std::string out;
  // Stored bytes whose length equals the size are returned as they are.
  EXPECT_TRUE(store::unpack(content, content.size(), out));
  EXPECT_EQ(out, content);
  EXPECT_TRUE(store::unpack(frame, content.size(), out));
  EXPECT_EQ(out, content);
  // Empty stored bytes with a size of 0 give empty output.
  EXPECT_TRUE(store::unpack("", 0, out));
  EXPECT_EQ(out, "");

  struct Case {
    const char* what;
    std::string stored;
    std::size_t size;
  };
  const std::vector<Case> cases{
      {"more stored bytes than the size", content + "x", content.size()},
      {"a frame of another size", frame, content.size() - 1},
      {"a cut frame", frame.substr(0, frame.size() - 1), content.size()},
      {"a frame with a byte after it", frame + "x", content.size()},
      {"not a frame", content.substr(0, 100), content.size()},
  };
  // Each case must be refused: extra raw bytes, a frame whose content length is not the size
  // given, a cut frame, a frame followed by a byte, and bytes that are no frame at all.
  for (const auto& c : cases) EXPECT_FALSE(store::unpack(c.stored, c.size, out)) << c.what;
}

// The manifest's "store" member is read leniently beside the file list,
// which keeps its fast reading (and so the marker's exact text); a member
// in another form leaves the release without a store, its files unchanged.
// Pages of a chunk index: an insertion changes the page around it (and its
// neighbour when it moved a page's end), every other page keeps its key.
TEST(StorePages, AnInsertionChangesOnlyThePageAroundIt) {
  // Chunk references carry only a digest and a size; stored, pack and offset stay 0 because the
  // page key never reads them.
  const auto refs_of = [](const std::string& data) {
    std::vector<store::ChunkRef> refs;
    for (const auto& c : chunks_of(data))
      refs.push_back({store::sha256(c), static_cast<std::uint32_t>(c.size()), 0, 0, 0});
    return refs;
  };
  // Walks page_cuts, checks that each page holds 1 to MAX_PAGE chunks, and keys each page by its
  // own chunks. The final offset must reach refs.size(), so the pages cover every chunk once.
  const auto keys_of = [](const std::vector<store::ChunkRef>& refs) {
    std::vector<store::PageKey> keys;
    std::size_t at = 0;
    for (const std::size_t n : store::page_cuts(refs)) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, store::MAX_PAGE);
      keys.push_back(store::page_key(&refs[at], n));
      at += n;
    }
    EXPECT_EQ(at, refs.size());
    return keys;
  };
  // The data is 24 MiB; 1 KiB is inserted at 9 MiB.
  const std::string data = game_like(24u << 20, 3);
  std::string edited = data;
  edited.insert(9u << 20, game_like(1024, 4));
  const auto before = keys_of(refs_of(data)), after = keys_of(refs_of(edited));
  ASSERT_GE(before.size(), 6u) << "pages of about a hundred chunks";
  const std::set<store::PageKey> old(before.begin(), before.end());
  std::size_t fresh = 0;
  // A page is fresh when its key did not occur before the edit. An insertion may change its own
  // page and one neighbour, so 1 or 2 fresh pages are allowed.
  for (const auto& k : after) fresh += old.count(k) ? 0 : 1;
  EXPECT_GE(fresh, 1u);
  EXPECT_LE(fresh, 2u);

  // Every page ends where the rule says, and never past MAX_PAGE chunks:
  // the same chunk over and over (no digest ends a page) makes full pages.
  std::vector<store::ChunkRef> same(1100, {store::sha256("x"), 10, 0, 0, 0});
  // If the digest of "x" would end a page at MIN_PAGE, "y" is used instead, so the refs never
  // satisfy the end rule.
  if (store::ends_page(same[0].digest, store::MIN_PAGE)) same.assign(1100, {store::sha256("y"), 10, 0, 0, 0});
  // 1100 = 512 + 512 + 76: with no digest ending a page, pages are cut only at the most chunks,
  // and the remainder forms the last page.
  EXPECT_EQ(store::page_cuts(same), (std::vector<std::size_t>{512, 512, 76}));
  // The key covers the chunks' digests and sizes.
  auto resized = same;
  resized[3].size = 11;
  // Changing one chunk's size from 10 to 11 must change the key.
  EXPECT_NE(store::page_key(same.data(), 20), store::page_key(resized.data(), 20));
  // The same 20 chunks taken at position 100 give the same key, so a page's key depends on its
  // chunks and not on where it lies in the file.
  EXPECT_EQ(store::page_key(same.data(), 20), store::page_key(same.data() + 100, 20));
}

TEST(StoreTopIndex, RoundTripsAndRefusesWhatIsNotOne) {
  store::TopIndex index;
  index.file_size = 5'000'000;
  index.packs = {store::sha256("pages one"), store::sha256("pages two")};
  store::PageKey key{};
  key[0] = 7;
  // The fields run digest, key, chunks, bytes, size, pack, offset. bytes is the file data a page
  // covers (1,600,000 + 3,400,000 = file_size), and size is the page's own encoded length.
  index.pages = {{store::sha256("p1"), key, 100, 1'600'000, 4'400, 0, 0},
                 {store::sha256("p2"), key, 200, 3'400'000, 8'800, 1, 6'000'000'000ull}};
  const std::string bytes = store::encode_top_index(index);
  const auto back = store::decode_top_index(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->packs, index.packs);
  ASSERT_EQ(back->pages.size(), 2u);
  EXPECT_EQ(back->pages[1].offset, 6'000'000'000ull);
  EXPECT_EQ(back->pages[1].key, key);
  EXPECT_EQ(back->pages[0].chunks, 100u);
  EXPECT_EQ(back->pages[0].size, 4'400u);
  // Re-encoding the decoded index gives the same bytes, so the encoding has one form for each
  // index.
  EXPECT_EQ(store::encode_top_index(*back), bytes);

  const auto with = [&](auto change) {
    store::TopIndex i = index;
    change(i);
    return store::encode_top_index(i);
  };
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"a chunk index", store::encode_index({})},
      {"truncated", bytes.substr(0, bytes.size() - 1)},
      {"bytes left over", bytes + '\0'},
      {"a page of no chunks", with([](store::TopIndex& i) { i.pages[0].chunks = 0; })},
      {"a page above the most chunks", with([](store::TopIndex& i) { i.pages[0].chunks = store::MAX_PAGE + 1; })},
      {"more file bytes than its chunks hold", with([](store::TopIndex& i) {
         // A single chunk holds at most MAX_CHUNK bytes. A page of 1 chunk claiming MAX_CHUNK + 1
         // bytes is refused, and file_size is adjusted so only that rule fails.
         i.pages[0].chunks = 1;
         i.pages[0].bytes = store::MAX_CHUNK + 1;
         i.file_size = i.pages[0].bytes + i.pages[1].bytes;
       })},
      {"a page of no bytes", with([](store::TopIndex& i) { i.pages[1].size = 0; })},
      {"a page above the largest", with([](store::TopIndex& i) { i.pages[1].size = store::MAX_PAGE_BYTES + 1; })},
      {"a pack not listed", with([](store::TopIndex& i) { i.pages[1].pack = 2; })},
      {"bytes not adding up", with([](store::TopIndex& i) { i.file_size += 1; })},
      {"more pages than bytes", bytes.substr(0, 5 + 3 + 1 + 64) + "\xff\xff\x03"},
  };
  // As with the other indexes, every refusal must come with a reason.
  for (const auto& [what, b] : cases) {
    std::string why;
    EXPECT_FALSE(store::decode_top_index(b, &why)) << what;
    EXPECT_FALSE(why.empty()) << what;
  }
}

TEST(StoreMember, IsReadBesideTheFilesAndIgnoredInAnotherForm) {
  namespace rel = vintaro_launcher::release;
  namespace man = vintaro_launcher::manifest;
  using json = nlohmann::ordered_json;
  // Hex of a real digest, usable wherever the manifest expects an index digest.
  const std::string hex = store::to_hex(store::sha256("index"));
  json files = json::array();
  for (int i = 0; i < 3; ++i)
    files.push_back({{"path", "f" + std::to_string(i)}, {"sha256", store::to_hex(store::sha256("x"))}, {"size", 1}});
  // Builds a schema 1 manifest with three files, adds member as "store" unless it is null, and
  // reads it through the fast text reader.
  const auto with_store = [&](const json& member) {
    json m = {{"schema", 1}, {"game", {{"version", "1.0.0"}, {"launch", "f0"}, {"files", files}}}};
    if (!member.is_null()) m["store"] = member;
    return rel::accept_text(man::dump_text(m, false));
  };
  // A valid store member: format 1 and one chunked file that names its index digest and size.
  const json good = {{"format", 1}, {"chunked", {{{"path", "f1"}, {"index", hex}, {"size", 77}}}}};
  const rel::Release r = with_store(good);
  ASSERT_TRUE(r.store);
  ASSERT_EQ(r.store->chunked.size(), 1u);
  EXPECT_EQ(store::to_hex(r.store->chunked.at("f1").index), hex);
  EXPECT_EQ(r.store->chunked.at("f1").size, 77u);
  // The file list is still read by the fast path with a store member present.
  EXPECT_TRUE(r.game.files_elided);
  // The game section, and so the installed marker, is the same with or without the store member.
  EXPECT_EQ(r.game.raw, with_store(nullptr).game.raw) << "the marker records the game as before";

  json format2 = good, bad_hex = good, negative = good, not_list = good;
  format2["format"] = 2;
  bad_hex["chunked"][0]["index"] = "ABC";
  negative["chunked"][0]["size"] = -1;
  not_list["chunked"] = "f1";
  // Every malformed form (a string, an empty object, format 2, a non-hex index, a negative size,
  // chunked not a list) gives no store at all and leaves the file list as read before.
  for (const json& other : {json("store"), json::object(), format2, bad_hex, negative, not_list}) {
    const rel::Release o = with_store(other);
    EXPECT_FALSE(o.store) << other.dump();
    EXPECT_EQ(o.game.files, r.game.files) << other.dump();
  }
  // The index in pages; pages in another form leave the whole index only.
  json paged = good;
  // pages is optional inside a chunked entry and needs both an index digest and a size.
  paged["chunked"][0]["pages"] = {{"index", hex}, {"size", 55}};
  const rel::Release pg = with_store(paged);
  ASSERT_TRUE(pg.store && pg.store->chunked.at("f1").pages);
  EXPECT_EQ(pg.store->chunked.at("f1").pages->size, 55u);
  // A malformed pages member drops only the pages; the chunked entry and its size of 77 stay.
  for (const json& other : {json("x"), json{{"index", "ABC"}, {"size", 1}}, json{{"index", hex}}}) {
    paged["chunked"][0]["pages"] = other;
    const rel::Release o = with_store(paged);
    ASSERT_TRUE(o.store) << other.dump();
    EXPECT_EQ(o.store->chunked.at("f1").size, 77u) << other.dump();
    EXPECT_FALSE(o.store->chunked.at("f1").pages) << other.dump();
  }

  // A store member with only a format is a store with no chunked files and no pack index.
  const rel::Release only_format = with_store({{"format", 1}});
  ASSERT_TRUE(only_format.store) << "every file a whole object";
  EXPECT_TRUE(only_format.store->chunked.empty());
  EXPECT_FALSE(only_format.store->packed);

  // The pack index; a "packed" member in another form leaves the store
  // without packs only.
  json packed = good;
  // The pack index is named by its digest and size beside the chunked list.
  packed["packed"] = {{"index", hex}, {"size", 99}};
  const rel::Release p = with_store(packed);
  ASSERT_TRUE(p.store && p.store->packed);
  EXPECT_EQ(store::to_hex(p.store->packed->index), hex);
  EXPECT_EQ(p.store->packed->size, 99u);
  // A malformed packed member drops only the pack index; the chunked entry is kept.
  for (const json& other : {json("x"), json{{"index", "ABC"}, {"size", 1}}, json{{"index", hex}}}) {
    packed["packed"] = other;
    const rel::Release o = with_store(packed);
    ASSERT_TRUE(o.store) << other.dump();
    EXPECT_EQ(o.store->chunked.size(), 1u) << other.dump();
    EXPECT_FALSE(o.store->packed) << other.dump();
  }
}

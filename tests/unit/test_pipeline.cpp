// The download's block pipeline with its stages replaced: a body reader, a
// writer and a hasher that each fail at a chosen block. Whatever fails where,
// the stream reports the first failure in stream order, counts exactly the
// blocks before it (with their bytes handed to both stages intact and in
// order) and returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/net/pipeline.hpp"

namespace net = vintaro_launcher::net;
using net::detail::BlockPipeline;

namespace {

constexpr std::size_t BLOCK = 64;
constexpr std::uint64_t NONE = ~std::uint64_t{0};

// Block k of the body: BLOCK bytes, the last one shorter, each byte telling
// its block and offset apart.
std::string body_of(std::uint64_t blocks) {
  std::string s;
  for (std::uint64_t k = 0; k < blocks; ++k)
    for (std::size_t i = 0; i < (k + 1 == blocks ? BLOCK / 2 : BLOCK); ++i)
      s.push_back(static_cast<char>('A' + (k * 7 + i) % 50));
  return s;
}

// A body served in blocks of BLOCK bytes whose read of block `fail_at`
// throws (a BodyError, or the cut of IncompleteBody).
class FakeBody final : public net::Response {
 public:
  FakeBody(std::string body, std::uint64_t fail_at, bool cut) : body_(std::move(body)), fail_at_(fail_at), cut_(cut) {}
  int status() const override { return 200; }
  std::optional<std::string> header(const std::string&) const override { return std::nullopt; }
  std::size_t read(char* buf, std::size_t n) override {
    if (reads_++ == fail_at_) {
      if (cut_) throw net::IncompleteBody("body cut");
      throw net::BodyError("read failed");
    }
    const std::size_t take = std::min(n, body_.size() - pos_);
    body_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  void close() override {}

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t fail_at_;
  bool cut_;
};

// A stage that records the bytes it was given and throws at block `fail_at`.
struct Stage {
  std::string name;
  std::uint64_t fail_at = NONE;
  std::mutex m;
  std::string seen;
  std::uint64_t calls = 0;

  void operator()(const char* data, std::size_t n) {
    std::lock_guard lk(m);
    if (calls++ == fail_at) throw std::runtime_error(name + " failed");
    seen.append(data, n);
  }
};

struct Outcome {
  std::string error;  // the message of what stream_blocks threw, "" for none
  net::detail::StreamProgress progress;
  std::uint64_t reported = 0;  // the bytes of the last on_block call
  std::string written;
  std::string hashed;
};

struct Case {
  const char* what;
  std::uint64_t blocks;
  std::uint64_t write_fails = NONE;
  std::uint64_t hash_fails = NONE;
  std::uint64_t read_fails = NONE;
  bool cut = false;         // the read failure is a cut body ...
  bool cut_is_end = false;  // ... which ends the stream without failing
  const char* error = "";   // expected
  std::uint64_t done = 0;   // blocks counted
};

Outcome run(const Case& c) {
  auto write = std::make_shared<Stage>();
  write->name = "write";
  write->fail_at = c.write_fails;
  auto hash = std::make_shared<Stage>();
  hash->name = "hash";
  hash->fail_at = c.hash_fails;
  FakeBody body(body_of(c.blocks), c.read_fails, c.cut);
  Outcome out;
  {
    BlockPipeline pipe([write](const char* d, std::size_t n) { (*write)(d, n); },
                       [hash](const char* d, std::size_t n) { (*hash)(d, n); }, BLOCK);
    try {
      net::detail::stream_blocks(body, pipe, c.cut_is_end, out.progress,
                                 [&](std::uint64_t bytes) { out.reported = bytes; });
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  }  // the pipeline stops and joins here
  out.written = write->seen;
  out.hashed = hash->seen;
  return out;
}

// Runs the case on a thread of its own; a stream that does not return within
// the (generous) limit is reported as hung instead of blocking the suite.
std::optional<Outcome> run_guarded(const Case& c) {
  std::packaged_task<Outcome()> task([c] { return run(c); });
  auto result = task.get_future();
  std::thread t(std::move(task));
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    t.detach();
    return std::nullopt;
  }
  t.join();
  return result.get();
}

}  // namespace

TEST(BlockPipeline, ReportsTheFirstFailureInStreamOrderAndNeverHangs) {
  constexpr auto S = BlockPipeline::SLOTS;
  const Case cases[] = {
      {"no failure", 10, NONE, NONE, NONE, false, false, "", 10},
      {"empty body", 0, NONE, NONE, NONE, false, false, "", 0},
      {"one block", 1, NONE, NONE, NONE, false, false, "", 1},
      {"writer fails at the first block", 10, 0, NONE, NONE, false, false, "write failed", 0},
      {"writer fails at block 1", 10, 1, NONE, NONE, false, false, "write failed", 1},
      {"writer fails when the ring is full", 10, S, NONE, NONE, false, false, "write failed", S},
      {"writer fails at the last block", 10, 9, NONE, NONE, false, false, "write failed", 9},
      {"hasher fails at the first block", 10, NONE, 0, NONE, false, false, "hash failed", 0},
      {"hasher fails at block 2", 10, NONE, 2, NONE, false, false, "hash failed", 2},
      {"hasher fails at the last block", 10, NONE, 9, NONE, false, false, "hash failed", 9},
      {"hasher fails past the ring", 20, NONE, S + 3, NONE, false, false, "hash failed", S + 3},
      {"both at one block: the write came first", 10, 3, 3, NONE, false, false, "write failed", 3},
      {"writer first", 10, 2, 5, NONE, false, false, "write failed", 2},
      {"hasher first", 10, 6, 1, NONE, false, false, "hash failed", 1},
      {"hasher first, writer at the next block", 10, 4, 3, NONE, false, false, "hash failed", 3},
      {"read fails at the first block", 10, NONE, NONE, 0, false, false, "read failed", 0},
      {"read fails mid-body", 10, NONE, NONE, 5, false, false, "read failed", 5},
      {"read fails after the writer failed", 10, 2, NONE, 3, false, false, "write failed", 2},
      {"read fails long after the hasher failed", 20, NONE, 1, 12, false, false, "hash failed", 1},
      {"read fails before a stage would have", 10, 7, 8, 4, false, false, "read failed", 4},
      {"body cut is a failure", 10, NONE, NONE, 6, true, false, "body cut", 6},
      {"body cut is the end", 10, NONE, NONE, 6, true, true, "", 6},
      {"body cut after a writer failure", 10, 1, NONE, 6, true, true, "write failed", 1},
      {"a stage failing past the end changes nothing", 5, 7, 9, NONE, false, false, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = run_guarded(c);
    ASSERT_TRUE(out.has_value()) << "the stream did not return: " << c.what;
    EXPECT_EQ(out->error, c.error);
    EXPECT_EQ(out->progress.blocks, c.done);
    const std::string body = body_of(c.blocks);
    const std::size_t done_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(c.done * BLOCK, body.size()));
    EXPECT_EQ(out->progress.bytes, done_bytes);
    EXPECT_EQ(out->reported, done_bytes);
    // Both stages saw at least the counted blocks, unchanged and in order.
    ASSERT_GE(out->written.size(), done_bytes);
    ASSERT_GE(out->hashed.size(), done_bytes);
    EXPECT_EQ(out->written, body.substr(0, out->written.size()));
    EXPECT_EQ(out->hashed, body.substr(0, out->hashed.size()));
  }
}

TEST(BlockPipeline, StopsWhileStagesAreIdleOrBusy) {
  // Destroyed with nothing published, and with blocks still queued behind a
  // slow stage: both return.
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread t([&] {
    { BlockPipeline idle([](const char*, std::size_t) {}, [](const char*, std::size_t) {}, BLOCK); }
    {
      BlockPipeline busy(
          [](const char*, std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
          [](const char*, std::size_t) {}, BLOCK);
      for (std::size_t k = 0; k < BlockPipeline::SLOTS; ++k) busy.publish(BLOCK);
    }
    finished.set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    t.detach();
    FAIL() << "stopping the pipeline did not return";
  }
  t.join();
}

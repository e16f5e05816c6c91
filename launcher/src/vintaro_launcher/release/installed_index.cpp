#include "vintaro_launcher/release/installed_index.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace vintaro_launcher::updater {

// Decoded texts in blocks that never move once written, so that views into
// them stay valid while more are added.
struct InstalledIndex::Store {
  static constexpr std::size_t BLOCK = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t used = BLOCK;  // of the last block; full before the first one
};

InstalledIndex::InstalledIndex() = default;

void InstalledIndex::clear() {
  store_.reset();
  entries_.clear();
  slots_.clear();
}

std::string_view InstalledIndex::keep(std::string_view text) {
  if (text.empty()) return {};
  if (!store_) store_ = std::make_shared<Store>();
  Store& s = *store_;
  if (text.size() > Store::BLOCK / 4) {
    // A long text gets a block of its own, kept before the current one.
    auto own = std::make_unique<char[]>(text.size());
    std::memcpy(own.get(), text.data(), text.size());
    std::string_view v(own.get(), text.size());
    s.blocks.insert(s.blocks.end() - (s.blocks.empty() ? 0 : 1), std::move(own));
    return v;
  }
  if (Store::BLOCK - s.used < text.size()) {
    s.blocks.push_back(std::make_unique<char[]>(Store::BLOCK));
    s.used = 0;
  }
  char* at = s.blocks.back().get() + s.used;
  std::memcpy(at, text.data(), text.size());
  s.used += text.size();
  return {at, text.size()};
}

namespace {

std::size_t slot_of(std::string_view path, std::size_t mask) { return std::hash<std::string_view>{}(path) & mask; }

}  // namespace

void InstalledIndex::reserve(std::size_t n) {
  entries_.reserve(n);
  if (slots_.size() >= 2 * n) return;
  std::size_t size = std::max<std::size_t>(64, slots_.size());
  while (size < 2 * (n + 1)) size *= 2;
  std::vector<std::uint32_t> grown(size, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = slot_of(entries_[i].path, size - 1);
    while (grown[at]) at = (at + 1) & (size - 1);
    grown[at] = static_cast<std::uint32_t>(i + 1);
  }
  slots_ = std::move(grown);
}

void InstalledIndex::add(std::string_view path, std::optional<std::string_view> sha256) {
  // The table grows with the entries (at most half full), so that a
  // repeated path is found at once.
  if (slots_.size() < 2 * (entries_.size() + 1)) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = grown.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = slot_of(entries_[i].path, mask);
      while (grown[at]) at = (at + 1) & mask;
      grown[at] = static_cast<std::uint32_t>(i + 1);
    }
    slots_ = std::move(grown);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = slot_of(path, mask);
  while (slots_[at]) {
    MarkerEntry& e = entries_[slots_[at] - 1];
    if (e.path == path) {
      e.sha256 = sha256 ? std::optional<std::string_view>(keep(*sha256)) : std::nullopt;
      return;
    }
    at = (at + 1) & mask;
  }
  MarkerEntry e;
  e.path = keep(path);
  if (sha256) e.sha256 = keep(*sha256);
  entries_.push_back(e);
  slots_[at] = static_cast<std::uint32_t>(entries_.size());
}

const MarkerEntry* InstalledIndex::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slot_of(path, mask); slots_[at]; at = (at + 1) & mask) {
    const MarkerEntry& e = entries_[slots_[at] - 1];
    if (e.path == path) return &e;
  }
  return nullptr;
}

}  // namespace vintaro_launcher::updater

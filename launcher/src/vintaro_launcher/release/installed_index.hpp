// The installed marker's entries as an index by path, the shape every
// reading of a marker (parsed, streamed or taken from a release) fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vintaro_launcher::updater {

// What the marker says about one file: views into the index's own storage.
struct MarkerEntry {
  std::string_view path;
  std::optional<std::string_view> sha256;  // when text
};

// Marker entries by path, in marker order (a repeated path keeps its first
// place and takes the later entry). The texts are decoded once into blocks
// the index owns (shared by its copies); entries and lookups refer to them.
class InstalledIndex {
 public:
  InstalledIndex();

  const MarkerEntry* find(std::string_view path) const;
  // The same, the entry at position `hint` tried first: a marker usually
  // lists the files in the order the release does.
  const MarkerEntry* find(std::string_view path, std::size_t hint) const {
    if (hint < entries_.size() && entries_[hint].path == path) return &entries_[hint];  // paths are unique here
    return find(path);
  }
  const std::vector<MarkerEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Building, in marker order.
  void clear();
  void reserve(std::size_t entries);
  void add(std::string_view path, std::optional<std::string_view> sha256);

 private:
  struct Store;
  std::string_view keep(std::string_view text);
  std::shared_ptr<Store> store_;
  std::vector<MarkerEntry> entries_;
  std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 = free
};

}  // namespace vintaro_launcher::updater

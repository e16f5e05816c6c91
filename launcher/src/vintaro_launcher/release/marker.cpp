#include "vintaro_launcher/release/marker.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <exception>
#include <system_error>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace vintaro_launcher::updater {

// --- reading ---------------------------------------------------------------

namespace {

// Builds an Installed from the parser's events without keeping the document:
// only "version" and the path and digest of each entry of "files" are
// recorded. A repeated member counts with its last value, as in a parsed
// object.
class MarkerReader : public nlohmann::json_sax<json> {
 public:
  Installed inst;
  bool is_object = false;

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool binary(binary_t&) override { return scalar(Kind::other); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == Key::version) inst.version = s;
    if (depth_ == 3 && in_entry_) {
      if (key_ == Key::path) path_.assign(s), has_path_ = true;
      else if (key_ == Key::sha256) sha_.assign(s), has_sha_ = true;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    container(Kind::other);
    if (depth_ == 2 && in_files_) {
      in_entry_ = true;
      has_path_ = has_sha_ = false;
    }
    ++depth_;
    return is_object;  // a marker that is not an object is not one: stop reading
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    const bool files = depth_ == 1 && key_ == Key::files;
    container(Kind::other);
    ++depth_;
    if (files) in_files_ = true;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      inst.has_members = true;
      key_ = k == "version" ? Key::version : k == "files" ? Key::files : Key::other;
      if (key_ == Key::version) inst.version.reset();
      if (key_ == Key::files) inst.files.clear();
    } else if (depth_ == 3 && in_entry_) {
      key_ = k == "path" ? Key::path : k == "sha256" ? Key::sha256 : Key::other;
      if (key_ == Key::path) has_path_ = false;
      if (key_ == Key::sha256) has_sha_ = false;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && in_entry_) {
      in_entry_ = false;
      if (has_path_) inst.files.add(path_, has_sha_ ? std::optional<std::string_view>(sha_) : std::nullopt);
    }
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_files_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { other };
  enum class Key { other, version, files, path, sha256 };

  // A value that is not text, or any container, where a text was wanted.
  bool scalar(Kind) {
    if (depth_ == 1 && key_ == Key::version) inst.version.reset();
    if (depth_ == 3 && in_entry_) {
      if (key_ == Key::path) has_path_ = false;
      else if (key_ == Key::sha256) has_sha_ = false;
    }
    return true;
  }
  void container(Kind k) {
    if (depth_ == 1 || depth_ == 3) scalar(k);
  }

  std::size_t depth_ = 0;
  Key key_ = Key::other;
  bool in_files_ = false;
  bool in_entry_ = false;
  bool has_path_ = false;
  bool has_sha_ = false;
  std::string path_;
  std::string sha_;
};

// The marker file as a sequence of bytes read in blocks, for the parser's
// iterator interface: nothing but one block is held at a time.
class BlockReader {
 public:
  BlockReader(std::FILE* f, std::size_t max_bytes) : f_(f), max_(max_bytes), buf_(std::size_t{1} << 16) {}

  // Reads the next block; false at the end. Throws when the file is larger
  // than allowed or cannot be read.
  bool next(const char** p, const char** e) {
    const std::size_t n = std::fread(buf_.data(), 1, buf_.size(), f_);
    if (n < buf_.size() && std::ferror(f_)) throw std::runtime_error("cannot read the marker");
    total_ += n;
    if (total_ > max_) throw std::runtime_error("marker too large");
    if (!saw_nul_ && std::memchr(buf_.data(), 0, n)) saw_nul_ = true;
    *p = buf_.data();
    *e = buf_.data() + n;
    return n > 0;
  }

  // Whether a NUL byte was among the bytes read so far. The parser takes a
  // NUL for the end of its input, so what follows one is never looked at.
  bool saw_nul() const { return saw_nul_; }

 private:
  std::FILE* f_;
  std::size_t max_;
  std::size_t total_ = 0;
  bool saw_nul_ = false;
  std::vector<char> buf_;
};

class BlockIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  BlockIterator() = default;
  explicit BlockIterator(BlockReader* r) : r_(r) { fill(); }

  const char& operator*() const { return *p_; }
  BlockIterator& operator++() {
    if (++p_ == e_) fill();
    return *this;
  }
  // Only ever compared with the end iterator.
  bool operator==(const BlockIterator& o) const { return p_ == o.p_; }
  bool operator!=(const BlockIterator& o) const { return p_ != o.p_; }

 private:
  void fill() {
    if (!r_->next(&p_, &e_)) p_ = e_ = nullptr;
  }
  BlockReader* r_ = nullptr;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
};

}  // namespace

namespace {

// Appends text as the document's dump writes a string: quoted, UTF-8 as it
// is, quote, backslash and control characters escaped. Text that needs no
// escape (nearly every path) is copied; any other goes through the
// document's own writer.
void append_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      out += json(std::string(text)).dump(-1, ' ', false);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// Appends entry e as the document dumps {"path", "sha256", "size"[, "mode"]}
// with two-space indentation, two levels deep (inside the game's "files").
void append_entry(std::string& out, const release::FileEntry& e, std::string& scratch) {
  out += "{\n      \"path\": ";
  append_string(out, e.path);
  out += ",\n      \"sha256\": ";
  if (e.sha256.is_hex()) {
    out += '"';
    e.sha256.append_text(out);  // hexadecimal digits: nothing to escape
    out += '"';
  } else {
    scratch.clear();
    e.sha256.append_text(scratch);
    append_string(out, scratch);
  }
  out += ",\n      \"size\": ";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, *e.size).ptr;
  out.append(digits, end);
  if (e.mode) {
    out += ",\n      \"mode\": ";
    append_string(out, *e.mode);
  }
  out += "\n    }";
}

// Puts the marker's text for game to `out` in pieces of about a block, line
// ends turned into CR LF when crlf is set: the entries are never held as one
// text, however many there are.
class MarkerWriter {
 public:
  MarkerWriter(bool crlf, const files::Sink& out) : crlf_(crlf), out_(out) { buf_.reserve(BLOCK + 1024); }

  void put(std::string_view part) {
    if (crlf_) {
      for (char c : part) {
        if (c == '\n') buf_ += '\r';
        buf_ += c;
      }
    } else {
      buf_ += part;
    }
    if (buf_.size() >= BLOCK) flush();
  }
  void flush() {
    if (!buf_.empty()) out_(buf_);
    buf_.clear();
  }
  // One entry of the list (first: the list's first), written in place.
  void put_entry(const release::FileEntry& e, bool first) {
    std::string& to = crlf_ ? entry_ : buf_;
    if (crlf_) entry_.clear();
    to += first ? "    " : ",\n    ";
    append_entry(to, e, scratch_);
    if (crlf_) put(entry_);
    else if (buf_.size() >= BLOCK) flush();
  }

 private:
  static constexpr std::size_t BLOCK = std::size_t{1} << 16;
  bool crlf_;
  const files::Sink& out_;
  std::string buf_;
  std::string entry_, scratch_;
};

void put_marker(const release::Game& game, bool crlf, const files::Sink& out) {
  if (!game.files_elided) {
    out(manifest::dump_text(game.raw, crlf));
    return;
  }
  // The section is written with its "files" placeholder, then the entries
  // take the placeholder's place, each written as the document would dump
  // it one level deeper.
  const std::string text = manifest::dump_text(game.raw, false);
  const std::string placeholder = "\n  \"files\": []";
  const std::size_t at = text.find(placeholder);
  if (at == std::string::npos) throw std::logic_error("marker: the files placeholder is missing");
  const std::size_t value_at = at + placeholder.size() - 2;
  MarkerWriter w(crlf, out);
  w.put(std::string_view(text).substr(0, value_at));
  if (game.files.empty()) {
    w.put("[]");
  } else {
    w.put("[\n");
    for (std::size_t i = 0; i < game.files.size(); ++i) w.put_entry(game.files[i], i == 0);
    w.put("\n  ]");
  }
  w.put(std::string_view(text).substr(value_at + 2));
  w.flush();
}

}  // namespace

std::string marker_text(const release::Game& game, bool crlf) {
  std::string out;
  put_marker(game, crlf, [&out](std::string_view part) { out += part; });
  return out;
}

fs::path installed_path(const fs::path& install_dir) { return install_dir / INSTALLED_MARKER; }

std::optional<Installed> installed_from_json(const json& marker) {
  // A marker that is not an object is not one the launcher wrote.
  if (!marker.is_object()) return std::nullopt;
  Installed inst;
  inst.has_members = !marker.empty();
  if (auto v = marker.find("version"); v != marker.end() && v->is_string()) inst.version = v->get<std::string>();
  auto files = marker.find("files");
  if (files == marker.end() || !files->is_array()) return inst;
  for (const auto& e : *files) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    if (p == e.end() || !p->is_string()) continue;
    std::optional<std::string_view> sha256;
    if (auto sha = e.find("sha256"); sha != e.end() && sha->is_string()) sha256 = sha->get_ref<const std::string&>();
    inst.files.add(p->get_ref<const std::string&>(), sha256);
  }
  return inst;
}

namespace {

struct Differs {};

// Whether the file at p holds exactly the text write_installed would write
// for game on this host, compared as the text is produced.
bool holds_text_of(const fs::path& p, const release::Game& game) {
  files::FilePtr f = files::open(p, "rb");
  std::vector<char> buf(std::size_t{1} << 16);
  std::size_t total = 0;
  try {
    put_marker(game, platform::is_windows(), [&](std::string_view part) {
      total += part.size();
      if (total > INSTALLED_MARKER_MAX_BYTES) throw Differs{};
      while (!part.empty()) {
        const std::size_t n = std::fread(buf.data(), 1, std::min(part.size(), buf.size()), f.get());
        if (n == 0 || std::memcmp(buf.data(), part.data(), n) != 0) throw Differs{};
        part.remove_prefix(n);
      }
    });
  } catch (const Differs&) {
    return false;
  }
  return std::fgetc(f.get()) == EOF && !std::ferror(f.get());
}

}  // namespace

Installed installed_from_game(const release::Game& game) {
  Installed inst;
  inst.has_members = !game.raw.empty();
  if (auto v = game.raw.find("version"); v != game.raw.end() && v->is_string()) inst.version = v->get<std::string>();
  if (auto f = game.raw.find("files"); f != game.raw.end() && f->is_array()) {
    inst.files.reserve(game.files.size());
    std::string sha;
    for (const release::FileEntry& e : game.files) {
      if (!e.sha256) {
        inst.files.add(e.path, std::nullopt);
        continue;
      }
      sha.clear();
      e.sha256.append_text(sha);
      inst.files.add(e.path, sha);
    }
  }
  return inst;
}

std::optional<Installed> load_installed(const fs::path& install_dir, const release::Game* expected) {
  const fs::path p = installed_path(install_dir);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  if (expected) {
    // The usual case of a check: the marker records the very release being
    // checked. Its bytes then prove what it says, and it need not be parsed.
    try {
      if (holds_text_of(p, *expected)) return installed_from_game(*expected);
    } catch (const std::exception&) {
      // Read below as any other marker.
    }
  }
  try {
    // Read as a stream of events: the text is never held whole, and nothing
    // but the index is built. The parser checks the UTF-8 of every text and
    // refuses any other byte above 0x7f; only a byte-order mark, which it
    // would skip, is refused here.
    files::FilePtr f = files::open(p, "rb");
    BlockReader reader(f.get(), INSTALLED_MARKER_MAX_BYTES);
    BlockIterator first(&reader), last;
    {
      BlockIterator probe = first;
      for (unsigned char bom : {0xEF, 0xBB, 0xBF}) {
        if (probe == last || static_cast<unsigned char>(*probe) != bom) break;
        if (bom == 0xBF) return std::nullopt;
        ++probe;
      }
    }
    MarkerReader r;
    const bool parsed = json::sax_parse(first, last, &r);
    if (reader.saw_nul()) {
      // The bytes after the NUL still decide whether the file is UTF-8
      // text: read it the slow way, as a whole, which a marker the launcher
      // wrote never needs.
      f.reset();
      if (fs::file_size(p) > INSTALLED_MARKER_MAX_BYTES) return std::nullopt;
      return installed_from_json(manifest::parse_text(files::read_all(p)));
    }
    if (!parsed || !r.is_object) return std::nullopt;
    return std::move(r.inst);
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or not JSON: as if absent, which callers handle
  }
}

const std::optional<Installed>& MarkerOnce::get(const release::Game* expected) {
  if (!read_) {
    value_ = load_installed(dir_, expected);
    read_ = true;
  }
  return value_;
}

void write_installed(const fs::path& install_dir, const release::Game& game) {
  // The marker goes through a synced temporary file and a rename, so that a
  // crash, a power cut or a concurrent reader never meets a half-written
  // marker: it names either the previous release or the new one.
  // It is written as it is produced: the text of a large release is never
  // held whole.
  const bool crlf = platform::is_windows();
  files::replace_atomically(installed_path(install_dir),
                            [&game, crlf](const files::Sink& put) { put_marker(game, crlf, put); });
}

}  // namespace vintaro_launcher::updater

#include "platform/pe_version.h"

#include <functional>

#include "platform/errors.h"
#include "platform/pe_headers.h"
#include "platform/unicode.h"

namespace kavo {

namespace {

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BDu;
// Sanity limits far above anything a real file needs.
constexpr uint32_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kMaxVersionBlob = 1 << 20;

uint16_t Get16(std::string_view b, size_t at) { return PeGet16(b, at); }
uint32_t Get32(std::string_view b, size_t at) { return PeGet32(b, at); }

std::optional<PeVersionInfo> ParseVersionBlob(std::string_view b);

class PeImage {
 public:
  explicit PeImage(PeReadAt read_at) : read_at_(std::move(read_at)) {}

  // The bytes of the version resource, or nullopt.
  std::optional<std::string> VersionBlob() {
    std::optional<PeHeaders> headers = ReadPeHeaders(read_at_);
    if (!headers) return std::nullopt;
    machine_ = headers->machine;
    pe32_plus_ = headers->pe32_plus;
    resource_rva_ = headers->Directory(kPeResourceDirectory).address;
    if (resource_rva_ == 0) return std::nullopt;
    sections_ = std::move(headers->sections);

    // Type 16 (version) -> first name -> first language -> data entry.
    std::optional<uint32_t> names = FindEntry(0, kResourceTypeVersion, true);
    if (!names) return std::nullopt;
    std::optional<uint32_t> languages = FindEntry(*names, std::nullopt, true);
    if (!languages) return std::nullopt;
    std::optional<uint32_t> data_entry = FindEntry(*languages, std::nullopt, false);
    if (!data_entry) return std::nullopt;
    std::string entry;
    if (!ReadRva(static_cast<uint64_t>(resource_rva_) + *data_entry, 16, entry)) return std::nullopt;
    const uint32_t size = Get32(entry, 4);
    if (size > kMaxVersionBlob) return std::nullopt;
    std::string blob;
    if (!ReadRva(Get32(entry, 0), size, blob)) return std::nullopt;
    return blob;
  }

  // The version information of the blob with the headers' facts.
  std::optional<PeVersionInfo> Info(const std::string& blob) const {
    std::optional<PeVersionInfo> info = ParseVersionBlob(blob);
    if (info) {
      info->machine = machine_;
      info->pe32_plus = pe32_plus_;
    }
    return info;
  }

 private:
  // Reads bytes given by their address in memory, within one section's
  // data as stored in the file.
  bool ReadRva(uint64_t rva, size_t length, std::string& out) const {
    for (const PeSection& s : sections_) {
      if (rva < s.virtual_address) continue;
      const uint64_t within = rva - s.virtual_address;
      if (within > s.raw_size || length > s.raw_size - within) continue;
      return read_at_(static_cast<uint64_t>(s.raw_offset) + within, length, out);
    }
    return false;
  }

  // In the resource directory at `directory` (offset from the start of
  // the resources), the entry with the numeric `id` (or the first entry
  // when none is asked) that leads to a sub-directory or to data as asked;
  // the result is that entry's target offset.
  std::optional<uint32_t> FindEntry(uint32_t directory, std::optional<uint32_t> id, bool subdirectory) const {
    std::string header;
    if (!ReadRva(static_cast<uint64_t>(resource_rva_) + directory, 16, header)) return std::nullopt;
    const uint32_t count = static_cast<uint32_t>(Get16(header, 12)) + Get16(header, 14);
    if (count > kMaxDirectoryEntries) return std::nullopt;
    std::string entries;
    if (!ReadRva(static_cast<uint64_t>(resource_rva_) + directory + 16, static_cast<size_t>(count) * 8,
                 entries))
      return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t name = Get32(entries, i * 8);
      const uint32_t target = Get32(entries, i * 8 + 4);
      if (id && name != *id) continue;
      if (((target & kSubdirectoryFlag) != 0) != subdirectory) continue;
      return target & ~kSubdirectoryFlag;
    }
    return std::nullopt;
  }

  PeReadAt read_at_;
  uint16_t machine_ = 0;
  bool pe32_plus_ = false;
  uint32_t resource_rva_ = 0;
  std::vector<PeSection> sections_;
};

// UTF-16LE text from `at` up to its NUL or `end`; `after` receives the
// position after the NUL (or `end`).
std::string Utf16Text(std::string_view b, size_t at, size_t end, size_t* after = nullptr) {
  std::string out;
  size_t p = at;
  while (p + 2 <= end) {
    uint32_t unit = Get16(b, p);
    p += 2;
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && p + 2 <= end && Get16(b, p) >= 0xDC00 && Get16(b, p) < 0xE000) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (Get16(b, p) - 0xDC00);
      p += 2;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      unit = 0xFFFD;  // a lone surrogate
    }
    AppendUtf8(out, unit);
  }
  if (after) *after = p;
  return out;
}

size_t Align4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

// One node of the version tree: a length, a value length, a type, a key,
// a value and child nodes, each part aligned on 4 bytes.
struct Node {
  size_t end = 0;
  uint16_t value_length = 0;
  uint16_t type = 0;
  std::string key;
  size_t value_at = 0;
  size_t children_at = 0;
};

std::optional<Node> ReadNode(std::string_view b, size_t at, size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  const size_t length = Get16(b, at);
  if (length < 6 || length > limit - at) return std::nullopt;
  Node node;
  node.end = at + length;
  node.value_length = Get16(b, at + 2);
  node.type = Get16(b, at + 4);
  size_t after_key = 0;
  node.key = Utf16Text(b, at + 6, node.end, &after_key);
  node.value_at = std::min(Align4(after_key), node.end);
  // A text value counts its length in characters, a binary one in bytes.
  const size_t value_bytes = node.type == 1 ? size_t{node.value_length} * 2 : node.value_length;
  node.children_at = std::min(Align4(node.value_at + value_bytes), node.end);
  return node;
}

// Calls `visit` for each child node of `parent`.
void ForEachChild(std::string_view b, const Node& parent, const std::function<void(const Node&)>& visit) {
  size_t at = parent.children_at;
  while (at + 6 <= parent.end) {
    std::optional<Node> child = ReadNode(b, at, parent.end);
    if (!child) return;
    visit(*child);
    at = Align4(child->end);
  }
}

std::optional<PeVersionInfo> ParseVersionBlob(std::string_view b) {
  std::optional<Node> root = ReadNode(b, 0, b.size());
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  PeVersionInfo info;
  if (root->value_length >= 52 && root->value_at + 52 <= root->end &&
      Get32(b, root->value_at) == kFixedInfoSignature) {
    auto numbers = [&](size_t at) {
      const uint32_t ms = Get32(b, at), ls = Get32(b, at + 4);
      return std::array<uint16_t, 4>{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms),
                                     static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls)};
    };
    info.file_version = numbers(root->value_at + 8);
    info.product_version = numbers(root->value_at + 16);
  }
  bool table_read = false;
  ForEachChild(b, *root, [&](const Node& child) {
    if (child.key != "StringFileInfo") return;
    ForEachChild(b, child, [&](const Node& table) {
      if (table_read) return;
      table_read = true;
      ForEachChild(b, table, [&](const Node& entry) {
        // The value is read up to its NUL: tools disagree on whether its
        // length counts characters or bytes.
        info.strings.emplace_back(entry.key, Utf16Text(b, entry.value_at, entry.end));
      });
    });
  });
  return info;
}

}  // namespace

std::string PeVersionInfo::String(std::string_view name) const {
  for (const auto& [key, value] : strings)
    if (key == name) return value;
  return {};
}

std::optional<PeVersionInfo> ParsePeVersionInfo(std::string_view image) {
  PeImage pe(PeMemoryReader(image));
  std::optional<std::string> blob = pe.VersionBlob();
  if (!blob) return std::nullopt;
  return pe.Info(*blob);
}

std::optional<PeVersionInfo> ReadPeVersionInfo(const std::string& path) {
  std::optional<PeFile> file;
  try {
    file = PeFile::Open(path);
  } catch (const EFOpenError&) {
    return std::nullopt;
  }
  PeImage pe(file->Reader());
  std::optional<std::string> blob = pe.VersionBlob();
  if (!blob) return std::nullopt;
  return pe.Info(*blob);
}

}  // namespace kavo

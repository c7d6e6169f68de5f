// Build step: every file of the built front-end, Brotli-compressed one by one, into a
// generated C++ table with a perfect hash over the paths and the two script digests.
//   embed_assets <out.cpp> <folder> <relative path>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/shell/embed/asset_hash.h"

namespace {

using lumetto::assets::path_hash;
using lumetto::assets::PathHash;
using lumetto::assets::slot_of;

struct File {
  std::string path;  // with the leading slash
  std::string compressed;
  PathHash hash{};
};

std::optional<std::string> read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the hash-source form of a content security policy.
std::string digest_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64];
  int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), n) + "'";
}

struct Layout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> order;  // file index for each slot
};

// Hash and displace: buckets biggest first, each given the first pair that puts all of its
// paths on free slots.
std::optional<Layout> place(std::vector<File>& files, std::uint64_t key) {
  const auto count = static_cast<std::uint32_t>(files.size());
  const std::uint32_t buckets = std::max<std::uint32_t>(1, (count + 4) / 5);
  std::vector<std::vector<std::size_t>> by_bucket(buckets);
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].hash = path_hash(files[i].path, key);
    by_bucket[files[i].hash.g % buckets].push_back(i);
  }
  std::vector<std::uint32_t> bucket_order(buckets);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  std::stable_sort(bucket_order.begin(), bucket_order.end(), [&](auto a, auto b) {
    return by_bucket[a].size() > by_bucket[b].size();
  });
  Layout layout;
  layout.key = key;
  layout.displacements.assign(buckets, {0, 0});
  std::vector<std::optional<std::size_t>> slots(count);
  for (auto bucket : bucket_order) {
    const auto& members = by_bucket[bucket];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < count && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < count && !placed; ++d2) {
        std::vector<std::uint32_t> taken;
        bool fits = true;
        for (auto member : members) {
          auto slot = slot_of(files[member].hash, d1, d2, count);
          if (slots[slot] || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
            fits = false;
            break;
          }
          taken.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < members.size(); ++k) slots[taken[k]] = members[k];
        layout.displacements[bucket] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  for (auto& slot : slots) layout.order.push_back(*slot);
  return layout;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  out << "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 64 == 0) out << "\"\n\"";
    auto byte = static_cast<unsigned char>(bytes[i]);
    out << "\\x" << kHex[byte >> 4] << kHex[byte & 15];
  }
  out << "\"";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool matches(const std::string& path, const std::string& prefix, const std::string& suffix) {
  return path.size() > prefix.size() + suffix.size() && path.starts_with(prefix) &&
         path.ends_with(suffix);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: embed_assets <out.cpp> <folder> <file>...\n";
    return 2;
  }
  const std::string folder = argv[2];
  std::vector<File> files;
  std::string phone_digest, entry_digest;
  for (int i = 3; i < argc; ++i) {
    std::string relative = argv[i];
    auto bytes = read_file(folder + "/" + relative);
    if (!bytes) {
      std::cerr << "embed_assets: cannot read " << relative << "\n";
      return 1;
    }
    File file{"/" + relative, brotli(*bytes), {}};
    if (matches(file.path, "/assets/PhoneApp-", ".js")) phone_digest = digest_of(*bytes);
    if (matches(file.path, "/assets/index-", ".js")) entry_digest = digest_of(*bytes);
    files.push_back(std::move(file));
  }
  // The configuration carries both digests; a renamed chunk must fail the build, not ship
  // an empty one.
  if (phone_digest.empty() || entry_digest.empty()) {
    std::cerr << "embed_assets: the phone chunk or the entry script is missing from " << folder << "\n";
    return 1;
  }
  std::optional<Layout> layout;
  for (std::uint64_t key = 1; !layout && key < 1000; ++key) {
    layout = place(files, key * 0x9e3779b97f4a7c15ULL);
  }
  if (!layout) {
    std::cerr << "embed_assets: no perfect hash found\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by embed_assets from the built front-end. Do not edit.\n"
      << "#include \"app/shell/assets.h\"\n\nnamespace lumetto::assets::generated {\n\n";
  for (std::size_t slot = 0; slot < layout->order.size(); ++slot) {
    out << "static const char kData" << slot << "[] =\n";
    write_bytes(out, files[layout->order[slot]].compressed);
    out << ";\n";
  }
  out << "\nextern const std::uint64_t kKey = " << layout->key << "ULL;\n"
      << "extern const std::uint32_t kDisplacementCount = " << layout->displacements.size()
      << ";\nextern const std::uint32_t kDisplacements[][2] = {\n";
  for (auto [d1, d2] : layout->displacements) out << "  {" << d1 << "u, " << d2 << "u},\n";
  out << "};\nextern const std::uint32_t kAssetCount = " << files.size()
      << ";\nextern const Asset kAssets[] = {\n";
  for (std::size_t slot = 0; slot < layout->order.size(); ++slot) {
    const auto& file = files[layout->order[slot]];
    out << "  {" << quoted(file.path) << ", {reinterpret_cast<const std::uint8_t*>(kData" << slot
        << "), " << file.compressed.size() << "}},\n";
  }
  out << "};\nextern const std::string_view kScriptDigests[2] = {" << quoted(phone_digest) << ", "
      << quoted(entry_digest) << "};\n\n}  // namespace lumetto::assets::generated\n";

  // Written only when changed, so an unchanged front-end rebuilds nothing.
  std::string text = out.str();
  if (read_file(argv[1]) == text) return 0;
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  return file ? 0 : 1;
}

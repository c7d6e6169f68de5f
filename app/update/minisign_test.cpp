// Signatures made by Debian's minisign, in both forms, checked by our reader.
#include "app/update/minisign.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>


namespace lumetto::minisign {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for as long as it lives; mkdtemp writes the unique name over the X's in
// place, hence the writable string.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "minisign-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path path_;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64(const std::string& bytes) {
  // The length macro counts the closing NUL that sodium_bin2base64 writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise be part of the string and not valid base64.
  out.resize(out.size() - 1);
  return out;
}

// Gives the status from std::system, 0 when the command succeeded; its output is thrown away.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The folder, both key pairs and the data file are made once and shared by the tests of this
// suite, so a test must not change them.
struct Signing : ::testing::Test {
  static void SetUpTestSuite() {
    dir = new TempDir();
    // Two pairs, so that a signature by one can be checked against the other's key.
    for (const char* name : {"a", "b"}) {
      const auto base = dir->path() / name;
      // -W makes the keys without a password, so minisign does not stop to ask for one.
      ASSERT_EQ(run("minisign -G -W -p " + base.string() + ".pub -s " + base.string() + ".key"), 0);
    }
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // sign reads them.
    std::ofstream(dir->path() / "data") << "the release bytes\n";
  }
  static void TearDownTestSuite() { delete dir; }

  // The .minisig of the data, as base64, signed by key `name`.
  static std::string sign(const std::string& name, const std::string& comment, bool legacy) {
    // The key name and the form are both in the file name, so the two forms signed by one key do
    // not overwrite each other.
    const auto out = dir->path() / (name + (legacy ? ".legacy" : ".hashed") + ".minisig");
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                                (dir->path() / (name + ".key")).string() + " -m " +
                                (dir->path() / "data").string() + " -x " + out.string() +
                                " -t '" + comment + "'";
    // An ASSERT cannot be used here because it returns void and this function returns a string.
    EXPECT_EQ(run(command), 0);
    return base64(file_text(out));
  }
  static std::string key(const std::string& name) {
    return base64(file_text(dir->path() / (name + ".pub")));
  }
  static inline TempDir* dir = nullptr;
};

TEST_F(Signing, BothFormsVerifyAndGiveTheTrustedComment) {
  auto pub = read_public_key(key("a"));
  ASSERT_TRUE(pub) << pub.error();
  for (bool legacy : {false, true}) {
    auto signature = read_signature(sign("a", "lumetto 1.2.0", legacy));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    // The data must equal what SetUpTestSuite wrote, down to the line end.
    auto comment = verify(*pub, *signature, "the release bytes\n");
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "lumetto 1.2.0");
    // In pieces, as the download arrives.
    Verifier pieces(*signature);
    // The cut falls inside a word to show that piece boundaries do not affect the hash or the
    // legacy buffer.
    pieces.update("the rel");
    pieces.update("ease bytes\n");
    EXPECT_TRUE(pieces.finish(*pub));
  }
}

TEST_F(Signing, FaultsAreRefused) {
  auto pub_a = *read_public_key(key("a"));
  auto pub_b = *read_public_key(key("b"));
  auto good = *read_signature(sign("a", "lumetto 1.2.0", false));
  struct Row {
    std::string name;
    PublicKey key;
    Signature signature;
    std::string data;
    std::string error;
  };
  // Keeps both signatures, so the data still verifies and only the comment's own check can refuse
  // it.
  Signature comment_changed = good;
  comment_changed.trusted_comment = "lumetto 9.9.9";
  // Carries b's id, so with b's key the id check passes and the signature check has to refuse it.
  Signature other_key_id = good;
  other_key_id.key_id = pub_b.key_id;
  // The exact error tells which check in finish refused the row; they run in the order id, data,
  // comment.
  const Row rows[] = {
      {"tampered data", pub_a, good, "the release bytes!\n", "the signature does not match the download"},
      {"wrong key", pub_b, good, "the release bytes\n", "the signature was made with another key"},
      {"same id, other key", PublicKey{good.key_id, pub_b.key}, good, "the release bytes\n",
       "the signature does not match the download"},
      {"changed comment", pub_a, comment_changed, "the release bytes\n",
       "the signature's trusted comment does not match"},
      {"id rewritten", pub_b, other_key_id, "the release bytes\n",
       "the signature does not match the download"},
  };
  for (const Row& row : rows) {
    auto result = verify(row.key, row.signature, row.data);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
  }
}

TEST(MinisignFiles, DamagedFilesAreRefused) {
  EXPECT_FALSE(read_public_key("not base64 !"));
  // Has the right first line, but four base64 characters give at most three bytes, not the 42 of a
  // key.
  EXPECT_FALSE(read_public_key(base64("untrusted comment: x\nRWQ=\n")));
  EXPECT_FALSE(read_signature(base64("untrusted comment: x\n")));
  // All four lines are there with the right prefixes, so it gets as far as the size check: three
  // bytes instead of 74.
  EXPECT_FALSE(read_signature(base64("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n")));
}

}  // namespace
}  // namespace lumetto::minisign

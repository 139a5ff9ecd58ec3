#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "shell/updater/minisign.hpp"
#include "updater/test_signer.hpp"

namespace {

using updater::minisign::parse_public_key;
using updater::minisign::verify;

// Made once with the minisign tool itself (0.11, "minisign -G -W", then "-S" for the prehashed
// signature and "-S -l" for the legacy one) over the text "quillora update payload\n", so the
// verifier is checked against the real format and not only against our own test signer.
constexpr const char* kToolPublicKey =
    "untrusted comment: minisign public key 128DB5B483796FBC\n"
    "RWS8b3mDtLWNErHvOt6vcahPJr3eHDo9b0DdQgS5Uf2t4+N7XqI15wqE\n";
constexpr const char* kToolSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUS8b3mDtLWNEsjkOhrjviG7LkyO3ehloiIafuanOzpErqvtJ/AXGeFwdnWzcAShYCR/bZqCy/6/rw/AX+34aqYp0dGTTpnYLgE=\n"
    "trusted comment: timestamp:1765000000\tfile:payload\n"
    "Yr+lPVjM88PH8fXayVaNu7SlC6Z14ykliveReEVnYo3esbm+Bp3I2pm5CCMs+5DYzgtBr7MXu8MhRRH+WExhCg==\n";
constexpr const char* kToolLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWS8b3mDtLWNEvFsv6vSs4EXsKsZyZIhQmztylb2mLnssrb4owXFyjbqF7S07m1YEGfDGesSZ9rrxfMO0EYKwf/faxLVi0RPiAQ=\n"
    "trusted comment: legacy\n"
    "8riubQYDvqxm6+eIVCYmEUz+GZZUlywZ4Qs4xCatJjQi8b6B0ztgaE8LQVoHLoES4GQcyrWGsXsHTod72HydAw==\n";
const std::string kToolPayload = "quillora update payload\n";

TEST(Minisign, SignaturesOfTheMinisignToolVerifyButNotItsLegacyForm) {
  auto key = parse_public_key(kToolPublicKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(updater::minisign::key_id_text(key->key_id), "128DB5B483796FBC");
  auto prehashed = verify(*key, bytes_of(kToolPayload), kToolSignature);
  ASSERT_TRUE(prehashed) << prehashed.error();
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1765000000\tfile:payload");
  auto legacy = verify(*key, bytes_of(kToolPayload), base64(std::string(kToolLegacySignature)));
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("legacy signature"), std::string::npos) << legacy.error();
  EXPECT_FALSE(verify(*key, bytes_of("quillora update payload!\n"), kToolSignature));
}

TEST(Minisign, TheApplicationsKeyFormsAllParse) {
  TestSigner signer;
  std::string file = signer.public_key_file();
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  for (const std::string& form :
       {signer.public_key_base64(), file, key_line, "  " + signer.public_key_base64() + "\n"}) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error();
    EXPECT_EQ(key->key_id, signer.key_id);
  }
}

TEST(Minisign, EmptyOrMalformedKeysSayNoUpdateCanBeInstalled) {
  TestSigner signer;
  std::string file = signer.public_key_file();
  std::string wrong_algorithm = file;
  wrong_algorithm[file.find('\n') + 1 + 1] = 'X';  // "RW..." -> "RX...": the key is not "Ed" any more
  for (const std::string& key :
       {std::string(), std::string("   \n"), std::string("not a key"), std::string("untrusted comment: x\n"),
        file.substr(0, file.size() - 10), wrong_algorithm, base64(std::string("untrusted comment: x\nAAAA\n"))}) {
    auto parsed = parse_public_key(key);
    ASSERT_FALSE(parsed) << key;
    EXPECT_NE(parsed.error().find("no update can be installed"), std::string::npos) << parsed.error();
  }
}

TEST(Minisign, VerifiesAndRejectsEveryTamperedPart) {
  TestSigner signer;
  auto key = parse_public_key(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  std::vector<std::uint8_t> data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::string sig = signer.sign_file(data);

  auto ok = verify(*key, data, sig);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(verify(*key, data, base64(sig)));  // the manifest's base64 form

  auto changed = data;
  changed[12345] ^= 1;
  EXPECT_FALSE(verify(*key, changed, sig));
  EXPECT_FALSE(verify(*key, std::span(data).first(data.size() - 1), sig));

  // A trusted comment changed after signing.
  std::string comment_changed = sig;
  comment_changed.replace(comment_changed.find("file:quillora"), 13, "file:quillorb");
  auto c = verify(*key, data, comment_changed);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("trusted comment"), std::string::npos) << c.error();

  // Another key's signature, and the same signature relabelled with our key's id.
  TestSigner other;
  auto foreign = verify(*key, data, other.sign_file(data));
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("not with the updater's key"), std::string::npos) << foreign.error();
  other.key_id = signer.key_id;
  EXPECT_FALSE(verify(*key, data, other.sign_file(data)));
}

// The trusted-comment signature covers the file signature and the comment but not the algorithm
// bytes: a genuine "ED" signature relabelled "Ed" would otherwise verify the file's digest as a
// 64-byte file of its own, which an install would put in place of the program.
TEST(Minisign, LegacySignaturesAreRefusedAlsoWhenRelabelledFromAGenuineOne) {
  TestSigner signer;
  auto key = parse_public_key(signer.public_key_base64());
  ASSERT_TRUE(key);
  std::string data = "the real update";
  std::string digest = blake2b_digest(bytes_of(data));
  std::string relabelled = relabel_as_legacy(signer.sign_file(bytes_of(data)));
  for (const auto& [name, payload, signature] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"relabelled, over the digest", digest, relabelled},
           {"relabelled, over the file", data, relabelled},
           {"genuine legacy", data, signer.sign_file(bytes_of(data), false)},
       }) {
    auto r = verify(*key, bytes_of(payload), signature);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("legacy signature"), std::string::npos) << name << ": " << r.error();
  }
}

TEST(Minisign, MalformedSignatureFilesAreRefused) {
  TestSigner signer;
  auto key = parse_public_key(signer.public_key_base64());
  ASSERT_TRUE(key);
  std::string data = "payload";
  std::string sig = signer.sign_file(bytes_of(data));
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
    return std::pair{start, sig.find('\n', start) - start};
  };
  auto replace_line = [&](int n, const std::string& with) {
    auto [start, len] = line(n);
    std::string s = sig;
    s.replace(start, len, with);
    return s;
  };
  auto [l1, n1] = line(1);
  auto [l3, n3] = line(3);
  std::string unknown_alg = sig;
  unknown_alg[l1 + 1] = 'X';  // "RU" -> "RX": algorithm bytes no longer "ED"
  for (const std::string& bad :
       {std::string(), std::string("garbage"), sig.substr(0, line(3).first),
        replace_line(2, "comment without the prefix"), replace_line(1, "AAAA"), replace_line(3, "AAAA"), unknown_alg,
        // padded: a fifth line, bytes after the signature, and the same in the base64 form
        sig + "one line too many\n", replace_line(1, sig.substr(l1, n1) + "AAAA"),
        replace_line(3, sig.substr(l3, n3) + "AAAA"), base64(sig) + "AAAA", base64(sig + "x"),
        // truncated: the comment signature cut short, the base64 form cut short
        replace_line(3, sig.substr(l3, n3 - 4)), base64(sig).substr(0, 100),
        // base64 garbage inside a line
        replace_line(1, "!!!!" + sig.substr(l1 + 4, n1 - 4))}) {
    EXPECT_FALSE(verify(*key, bytes_of(data), bad)) << bad;
  }
  (void)n1;
}

}  // namespace

/*
 * Tests minisign support: parsing public keys and signature files, and checking a message against
 * the prehashed and the legacy signature forms, either in one call or fed in pieces to
 * MinisignVerifier. It also checks the error texts for each failure, key id formatting, and
 * pulling the version out of a trusted comment. Signatures are made once per suite over a fixed
 * 10000-byte message. Each test reparses them from text, so a test can alter its own copy freely.
 */
#include "platform/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/updater_feed.h"

namespace lumacast {
namespace {

using namespace test;
using ::testing::HasSubstr;

// This trusted comment is signed along with the message, so any edit to it must break
// verification.
const char kComment[] = "timestamp:1700000000\tfile:package.tar.gz\tversion:0.2.0";

// Two key pairs and one message, signed by the minisign program in both forms.
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once for the suite, keeping both key pairs and both signatures in static pointers because
  // the fixture object is rebuilt for each test. The message file must be written before either
  // signature is made.
  static void SetUpTestSuite() {
    keys_ = new KeyPair();
    other_ = new KeyPair();
    dir_ = new TempDir();
    const auto file = *dir_ / "message";
    write_file(file, std::string(message_bytes().begin(), message_bytes().end()));
    hashed_ = new std::string(keys_->sign(file, kComment));
    legacy_ = new std::string(keys_->sign(file, kComment, true));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete dir_;
    delete hashed_;
    delete legacy_;
  }

  static const std::vector<std::uint8_t>& message_bytes() {
    // Long enough to cross the chunk boundaries the tests use.
    static const std::vector<std::uint8_t> bytes = [] {
      std::vector<std::uint8_t> out(10000);
      for (std::size_t i = 0; i < out.size(); ++i) {
        // i*7+3 wrapped to a byte gives varied content, and at 10000 bytes the 4096-byte pieces
        // split it into 4096, 4096 and 1808.
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
      }
      return out;
    }();
    return bytes;
  }

  static MinisignPublicKey key(const KeyPair& pair) {
    // A parse failure is recorded as a test failure and an empty key is returned, so the test goes
    // on and fails at its own checks rather than crashing.
    auto parsed = parse_minisign_public_key(pair.public_text());
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? *parsed : MinisignPublicKey{};
  }
  static MinisignSignature signature(const std::string& text) {
    auto parsed = parse_minisign_signature(text);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? *parsed : MinisignSignature{};
  }

  static KeyPair* keys_;
  static KeyPair* other_;
  static TempDir* dir_;
  static std::string* hashed_;
  static std::string* legacy_;
};

KeyPair* MinisignTest::keys_ = nullptr;
KeyPair* MinisignTest::other_ = nullptr;
TempDir* MinisignTest::dir_ = nullptr;
std::string* MinisignTest::hashed_ = nullptr;
std::string* MinisignTest::legacy_ = nullptr;

TEST_F(MinisignTest, ReadsBothSignatureFormsAndTheTrustedComment) {
  const auto hashed = signature(*hashed_);
  const auto legacy = signature(*legacy_);
  EXPECT_TRUE(hashed.prehashed);
  EXPECT_FALSE(legacy.prehashed);
  EXPECT_EQ(hashed.trusted_comment, kComment);
  // The signature names its signing key by the same id that the parsed public key carries.
  EXPECT_EQ(hashed.key_id, key(*keys_).key_id);
}

TEST_F(MinisignTest, VerifiesBothFormsFedWholeOrInPieces) {
  const auto& bytes = message_bytes();
  for (const auto* text : {hashed_, legacy_}) {
    // The message is fed whole, one byte at a time, and in 4096-byte pieces; the result must not
    // depend on how it is split.
    for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{4096}}) {
      MinisignVerifier verifier(key(*keys_), signature(*text));
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece is cut to what remains, so subspan never runs past the end.
        verifier.update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      }
      const auto status = verifier.finish();
      EXPECT_TRUE(status.ok()) << "piece " << piece << ": " << (status.ok() ? "" : status.error());
    }
  }
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  const auto good_key = key(*keys_);
  const auto other_key = key(*other_);
  auto tampered = message_bytes();
  tampered[5000] ^= 1;
  // The other key's bytes under this key's id: the id alone must not decide.
  MinisignPublicKey impostor = other_key;
  impostor.key_id = good_key.key_id;

  struct Case {
    const char* name;
    const std::string* signature_text;
    MinisignPublicKey key;
    bool tamper_message;
    std::string trusted_comment;  // replaces the signed one when not empty
    bool flip_form;               // claims the other algorithm
    std::string expected;
  };
  const std::string no_match = "The update package does not match its signature.";
  const std::string bad_comment = "The trusted comment of the update signature does not verify.";
  // Each case changes one thing. The impostor cases pass the id check and expect the
  // trusted-comment error, while a changed byte or a flipped form expects the package error. Only
  // a substring is matched, so the other-key case needs just the phrase from the key mismatch
  // message.
  const std::vector<Case> cases = {
      {"changed byte, hashed", hashed_, good_key, true, "", false, no_match},
      {"changed byte, legacy", legacy_, good_key, true, "", false, no_match},
      {"other key", hashed_, other_key, false, "", false, "signed with key"},
      {"impostor key, hashed", hashed_, impostor, false, "", false, bad_comment},
      {"impostor key, legacy", legacy_, impostor, false, "", false, bad_comment},
      {"comment edited", hashed_, good_key, false,
       "timestamp:1700000000\tfile:package.tar.gz\tversion:9.9.9", false, bad_comment},
      {"legacy read as hashed", legacy_, good_key, false, "", true, no_match},
      {"hashed read as legacy", hashed_, good_key, false, "", true, no_match},
  };
  for (const auto& c : cases) {
    auto sig = signature(*c.signature_text);
    if (!c.trusted_comment.empty()) {
      sig.trusted_comment = c.trusted_comment;
    }
    if (c.flip_form) {
      sig.prehashed = !sig.prehashed;
    }
    const auto status = verify_minisign(c.key, sig, c.tamper_message ? tampered : message_bytes());
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_THAT(status.error(), HasSubstr(c.expected)) << c.name;
  }
}

TEST_F(MinisignTest, KeyMismatchNamesBothIdsAsMinisignPrintsThem) {
  const auto status = verify_minisign(key(*other_), signature(*hashed_), message_bytes());
  ASSERT_FALSE(status.ok());
  // minisign writes the id into the key file's untrusted comment.
  const auto id_of = [](const KeyPair& pair) {
    const auto text = pair.public_text();
    // Eleven is the length of "public key ", so the id runs from just after that text to the end
    // of the first line.
    const auto at = text.find("public key ") + 11;
    return text.substr(at, text.find('\n') - at);
  };
  EXPECT_EQ(status.error(), "The update was signed with key " + id_of(*keys_) +
                                " but the configured public key is " + id_of(*other_) + ".");
}

TEST(MinisignKeyId, LittleEndianHexWithoutLeadingZeros) {
  // The eight bytes are read in reverse as one 64-bit number and printed in uppercase hex: EF CD
  // AB 89 67 45 23 01 gives 0x0123456789ABCDEF, shown without its leading zero.
  EXPECT_EQ(minisign_key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}),
            "123456789ABCDEF");
  // With only the lowest byte set to 0x10 the text is "10", and with no bytes at all it is "0",
  // not an empty string.
  EXPECT_EQ(minisign_key_id_text({0x10, 0, 0, 0, 0, 0, 0, 0}), "10");
  EXPECT_EQ(minisign_key_id_text({}), "0");
}

TEST_F(MinisignTest, PublicKeyFromTheFileItsKeyLineOrItsBase64) {
  const auto text = keys_->public_text();
  const auto line = text.substr(text.find('\n') + 1);
  const auto base64 = keys_->public_base64();
  ASSERT_EQ(base64.size(), 152u);
  const auto expected = key(*keys_);
  for (const auto& form : {text, line, base64}) {
    const auto parsed = parse_minisign_public_key(form);
    ASSERT_TRUE(parsed.ok()) << form;
    EXPECT_EQ(parsed->key, expected.key);
    EXPECT_EQ(parsed->key_id, expected.key_id);
  }
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
  const auto key_text = keys_->public_text();
  const auto key_line = key_text.substr(key_text.find('\n') + 1);
  std::string wrong_algorithm = key_line;
  wrong_algorithm[2] = 'E';  // "RWQ" starts with "Ed", "RWE" with "Ea"
  // Refused: empty text, text that is not base64, a key cut to 40 characters, a changed algorithm,
  // and a file with the key line twice.
  for (const std::string& bad : {std::string(), std::string("not base64!"), key_line.substr(0, 40),
                                 wrong_algorithm, "untrusted comment: x\n" + key_line + key_line}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
  }

  const auto& good = *hashed_;
  const auto lines_until = [&](int count) {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
      // lines_until(3) keeps the first three lines of the signature file, dropping the final
      // global-signature line.
      at = good.find('\n', at) + 1;
    }
    return good.substr(0, at);
  };
  std::string bad_algorithm = good;
  // Replaces the character two past the newline, which lies inside the signature line's encoded
  // algorithm.
  bad_algorithm[bad_algorithm.find("\nRU") + 2] = 'X';
  // Refused: empty text, a file cut after three lines, a stray byte before the first line, a
  // broken algorithm, and an extra line after the last.
  for (const std::string& bad :
       {std::string(), lines_until(3), "x" + good, bad_algorithm, good + "extra line\n"}) {
    EXPECT_FALSE(parse_minisign_signature(bad).ok()) << bad;
  }
}

TEST(SignedVersion, FindsTheVersionField) {
  // "version:" must start the comment or follow whitespace, and its value runs to the next
  // whitespace. A space right after the colon, a "version:" inside another field, or a longer key
  // such as "myversion" gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1\tfile:x.tar.gz\tversion:0.2.0", "0.2.0"},
      {"version:1.0.0-rc.1 file:x", "1.0.0-rc.1"},
      {"  timestamp:1   version:2.0.0  ", "2.0.0"},
      {"timestamp:1\tfile:x.tar.gz", std::nullopt},
      {"timestamp:1 version: 0.2.0", std::nullopt},
      {"file:version:0.2.0", std::nullopt},
      {"myversion:0.2.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, expected] : cases) {
    EXPECT_EQ(signed_version(comment), expected) << comment;
  }
}

}  // namespace
}  // namespace lumacast

#pragma once
// Minisign public keys and signatures, verified with libsodium.
//
// Public key: base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key.
// Signature file: an untrusted comment line, base64 of algorithm ("Ed" signs the
// bytes, "ED" signs their BLAKE2b-512 hash) + key id + 64-byte signature, a trusted
// comment line, and base64 of a global signature over signature + trusted comment.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace lumacast {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// Accepts the key line alone, the whole public-key file, or the base64 text of that
// file (the form the build settings carry).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: a little-endian number in upper-case hex.
std::string minisign_key_id_text(const MinisignKeyId& id);

// The value of the "version:" field of a trusted comment such as
// "timestamp:1700000000 file:lumacast.tar.gz version:0.2.0" (fields separated by
// spaces or tabs); nothing when there is no such field or it is empty.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The key id and the global signature over signature + trusted comment: everything
// that can be checked before the signed bytes are at hand.
Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks a message fed in pieces; the legacy form has to keep the whole message
// because Ed25519 signs the bytes themselves (large messages under the legacy form:
// verify_minisign over a mapping of the file instead).
class MinisignVerifier {
 public:
  MinisignVerifier(const MinisignPublicKey& key, MinisignSignature signature);

  void update(std::span<const std::uint8_t> bytes);
  // The trusted comment, then the signature over the message. Call once.
  Status finish();

 private:
  MinisignPublicKey key_;
  MinisignSignature signature_;
  crypto_generichash_state hash_;
  std::vector<std::uint8_t> message_;
};

// The whole message at once; keeps no copy of it.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> bytes);

}  // namespace lumacast

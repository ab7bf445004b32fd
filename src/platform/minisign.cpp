/*
 * Parses minisign public keys and signature files and checks data against them with libsodium's
 * Ed25519 and BLAKE2b routines. Parsing splits text into lines, decodes fixed-size base64 blobs
 * and copies the algorithm, key id and key or signature fields out by offset. Verification always
 * checks the key id and the global signature over the trusted comment first, then the signature
 * over the data itself. The data is either the raw bytes for the "Ed" form or their 64-byte
 * BLAKE2b hash for the "ED" form. MinisignVerifier does this over data fed in pieces, and
 * verify_minisign does it over one buffer.
 */
#include "platform/minisign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace lumacast {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both blobs are 2 algorithm bytes, then an 8-byte key id, then the Ed25519 key (32 bytes) or
// signature (64 bytes), so 42 and 74 bytes in all; parsers rely on these offsets.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;

const char kBadKey[] = "The configured update public key is not a valid minisign public key.";
const char kBadSignature[] = "The update signature is not a valid minisign signature.";

void ensure_sodium() {
  // Every function here that calls libsodium goes through this first; call_once runs sodium_init a
  // single time even when several threads get here at once.
  static std::once_flag once;
  // sodium_init only fails when no randomness source exists; verification needs none.
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      return;
    }
  });
}

// Strips only spaces, tabs, CR and LF from both ends, so "\r\n"-terminated files and pasted keys
// with trailing newlines parse the same as bare text.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Decodes standard base64 that must come to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
  ensure_sodium();
  // The buffer has a little room past `size`; the length check below still rejects any text that
  // decodes to more or fewer bytes than asked for.
  std::vector<std::uint8_t> out(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Returns nothing on bad base64, on trailing characters the decoder stops before, or on a wrong
  // decoded length; a 42-byte key must be exactly its 56 base64 characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Splits on LF and drops one trailing CR per line; "a\r\n\nb\n" gives "a", "" and "b", with no
// empty entry for the final newline because the loop ends once the text is empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<MinisignPublicKey> parse_key_line(std::string_view line) {
  const auto bytes = decode_base64(trim(line), kPublicKeyBytes);
  // Only the "Ed" algorithm is accepted for keys; byte 0 and 1 are the algorithm tag, bytes 2 to 9
  // the key id and bytes 10 onward the key.
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::nullopt;
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

std::optional<MinisignPublicKey> parse_key_file(std::string_view text) {
  const auto lines = split_lines(trim(text));
  // A key file must be exactly an untrusted comment line followed by the key line; a blank line
  // anywhere inside makes three lines and fails.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::nullopt;
  }
  return parse_key_line(lines[1]);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  text = trim(text);
  // A text starting with the untrusted-comment prefix can only be a whole file, so a failure there
  // is final and the other two forms are not tried.
  if (text.starts_with(kUntrustedPrefix)) {
    if (auto key = parse_key_file(text)) {
      return *key;
    }
    return message(kBadKey);
  }
  if (auto key = parse_key_line(text)) {
    return *key;
  }
  // The base64 text of a whole key file: its length is unknown, so decode loosely.
  ensure_sodium();
  // Decoded base64 is always shorter than its text, so a buffer of the text's length is large
  // enough without knowing the file size in advance.
  std::string file(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      end == text.data() + text.size()) {
    file.resize(length);
    if (auto key = parse_key_file(file)) {
      return *key;
    }
  }
  return message(kBadKey);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  // Exactly four lines: untrusted comment, signature blob, trusted comment, global signature;
  // anything else, including blank lines between them, is rejected.
  const auto lines = split_lines(trim(text));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return message(kBadSignature);
  }
  const auto sig = decode_base64(trim(lines[1]), kSignatureBytes);
  const auto global = decode_base64(trim(lines[3]), crypto_sign_BYTES);
  // "Ed" marks the legacy form signed over the raw bytes and "ED" the form signed over the
  // BLAKE2b-512 hash; any other tag is refused.
  if (!sig || !global || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return message(kBadSignature);
  }
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, out.key_id.size(), out.key_id.begin());
  std::copy_n(sig->begin() + 10, out.signature.size(), out.signature.begin());
  // The trusted comment is kept byte for byte after its prefix, untrimmed, because the global
  // signature covers exactly these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
  std::string out;
  char digits[3];
  // Bytes are printed from last to first, so ids {0x34, 0x12, 0, 0, 0, 0, 0, 0} give
  // "0000000000001234", which the zero stripping below turns into "1234".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    out += digits;
  }
  // Without leading zeros, as minisign prints it.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = trusted_comment;
  // Walks space- or tab-separated fields; the first field longer than "version:" wins, so in
  // "version: version:1.0" the bare "version:" is skipped and "1.0" is returned.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const auto field = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(field.size());
    if (field.starts_with(kField) && field.size() > kField.size()) {
      return std::string(field.substr(kField.size()));
    }
  }
  return std::nullopt;
}

MinisignVerifier::MinisignVerifier(const MinisignPublicKey& key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)) {
  ensure_sodium();
  // The hash state is set up even for the legacy form, where update never feeds it; its 64-byte
  // output matches the BLAKE2b-512 digest the "ED" form signs.
  crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignVerifier::update(std::span<const std::uint8_t> bytes) {
  // The prehashed form needs only the running hash, while the legacy form must keep every byte
  // until finish, since Ed25519 verifies the message itself.
  if (signature_.prehashed) {
    crypto_generichash_update(&hash_, bytes.data(), bytes.size());
  } else {
    message_.insert(message_.end(), bytes.begin(), bytes.end());
  }
}

Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  ensure_sodium();
  // The key id is compared first so a wrong key yields a message naming both ids rather than a
  // bare signature failure.
  if (signature.key_id != key.key_id) {
    return message("The update was signed with key " + minisign_key_id_text(signature.key_id) +
                   " but the configured public key is " + minisign_key_id_text(key.key_id) + ".");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this particular signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return message("The trusted comment of the update signature does not verify.");
  }
  return {};
}

namespace {

// `signed_bytes` is the message for the legacy form and its BLAKE2b-512 hash otherwise.
Status verify_signed_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                           std::span<const std::uint8_t> signed_bytes) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key.key.data()) != 0) {
    return message("The update package does not match its signature.");
  }
  return {};
}

}  // namespace

Status MinisignVerifier::finish() {
  // The trusted comment is checked before the data so a signature from another key fails with the
  // clearer key-id message.
  if (auto trusted = verify_trusted_comment(key_, signature_); !trusted) {
    return trusted;
  }
  if (!signature_.prehashed) {
    return verify_signed_bytes(key_, signature_, message_);
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Finalizing consumes the hash state, which is why finish is meant to run once.
  crypto_generichash_final(&hash_, digest.data(), digest.size());
  return verify_signed_bytes(key_, signature_, digest);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> bytes) {
  if (auto trusted = verify_trusted_comment(key, signature); !trusted) {
    return trusted;
  }
  if (!signature.prehashed) {
    // No copy: the legacy form is checked over the caller's bytes as they are.
    return verify_signed_bytes(key, signature, bytes);
  }
  ensure_sodium();
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // One-shot BLAKE2b-512 over the whole buffer, unkeyed, the same digest the streaming path
  // produces.
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return verify_signed_bytes(key, signature, digest);
}

}  // namespace lumacast

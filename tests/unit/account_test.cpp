/*
 * Tests cover avatar_data_url, which finds base64 photo text in a response body, checks it against
 * known image signatures and returns a rebuilt data URL. They also cover the ASCII-only
 * white-space stripper and the JSON form of the account profile response. Each table row is one
 * body with its expected result.
 */
#include "account.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumacast {
namespace {

TEST(AvatarDataUrl, ExtractsAcceptedImagesOnly) {
  // big is 4194304 bytes. "/9j/" plus big.substr(4) is exactly that length and passes, while
  // substr(3) is one byte more and fails. The last case adds two newlines and still passes, so the
  // limit is counted after line breaks are removed.
  const std::string big(4194304, 'A');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  // A JSON string is used as is. An object is searched under a fixed key priority: image_base64
  // wins even when written last, and a non-string value is skipped. Other JSON values give
  // nothing, but text that is not JSON is treated as bare text. Data URLs must use a lower-case
  // image type other than svg, with base64 directly after the type and a non-empty payload.
  // Unicode white space is trimmed only at the ends. Inside, '-', '_' and white space fail, while
  // '=' may appear anywhere.
  const Case cases[] = {
      // Where the photo text is found.
      {"bare base64 with line breaks", "iVBORw0K\nGgoAAA\r\nNSUhEUg==\n",
       "data:image/png;base64,iVBORw0KGgoAAANSUhEUg=="},
      {"json string", R"("/9j/")", "data:image/jpeg;base64,/9j/"},
      {"first string among the keys", R"({"image":7,"photo":"R0lGODlh","avatar":null})",
       "data:image/gif;base64,R0lGODlh"},
      {"key order decides", R"({"photo":"R0lGODlh","base64":"iVBORw","image_base64":"UklGRg"})",
       "data:image/webp;base64,UklGRg"},
      {"data url under avatar", R"({"avatar":"data:image/webp;base64, UklG  RiQA"})",
       "data:image/webp;base64,UklGRiQA"},
      {"json with trailing text is not json", R"("iVBOR" x)", std::nullopt},
      {"json null", "null", std::nullopt},
      {"json number", "42", std::nullopt},
      {"json array of a photo", R"(["iVBORw"])", std::nullopt},
      {"object without the keys", R"({"picture":"iVBORw"})", std::nullopt},
      {"non-json body that is a data url", " data:image/png;base64,iVBOR\n",
       "data:image/png;base64,iVBOR"},
      // Data URLs.
      {"svg refused", "data:image/svg+xml;base64,PHN2Zz4=", std::nullopt},
      {"no base64 marker", "data:image/png,iVBOR", std::nullopt},
      {"media type in capitals", "data:IMAGE/PNG;base64,iVBOR", std::nullopt},
      {"parameters before base64", "data:image/png;charset=x;base64,iVBOR", std::nullopt},
      {"data url rebuilt, any payload start", "data:image/jpeg;base64,AAAA",
       "data:image/jpeg;base64,AAAA"},
      {"empty payload", "data:image/png;base64,", std::nullopt},
      {"payload only white space", "data:image/png;base64, \t ", std::nullopt},
      // Signatures of bare text.
      {"jpeg exactly four bytes", "/9j/", "data:image/jpeg;base64,/9j/"},
      {"png five bytes", "iVBOR", "data:image/png;base64,iVBOR"},
      {"gif needs six bytes", "R0lGO", std::nullopt},
      {"webp", "UklGRiQAAABXRUJQ", "data:image/webp;base64,UklGRiQAAABXRUJQ"},
      {"too short", "/9j", std::nullopt},
      {"unknown start", "AAAAiVBOR", std::nullopt},
      {"signature is case-sensitive", "ivbor", std::nullopt},
      // Trim and alphabet.
      {"unicode white space trimmed", "\xC2\xA0\xE3\x80\x80iVBOR\xE2\x80\xA8\xC2\x85",
       "data:image/png;base64,iVBOR"},
      {"vertical tab at the end trimmed", "iVBOR\v", "data:image/png;base64,iVBOR"},
      {"vertical tab inside", "iVB\vOR", std::nullopt},
      {"no-break space inside",
       "iVBOR\xC2\xA0"
       "AAA",
       std::nullopt},
      {"hyphen inside", "iVBOR-AAA", std::nullopt},
      {"url-safe alphabet", "iVBOR_AAA", std::nullopt},
      {"padding anywhere", "iVBOR=A=", "data:image/png;base64,iVBOR=A="},
      {"exactly the limit", "/9j/" + big.substr(4), "data:image/jpeg;base64,/9j/" + big.substr(4)},
      {"one byte over the limit", "/9j/" + big.substr(3), std::nullopt},
      {"over the limit before white space removal", "/9j/\n\n" + big.substr(4),
       "data:image/jpeg;base64,/9j/" + big.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(avatar_data_url(c.body), c.expected);
  }
}

TEST(StripAsciiWhitespace, RemovesOnlyTheFiveAsciiSpaces) {
  // Only space, tab, newline, form feed and carriage return are removed; vertical tab and
  // multibyte spaces are kept.
  EXPECT_EQ(strip_ascii_whitespace(" a\tb\nc\fd\re "), "abcde");
  EXPECT_EQ(strip_ascii_whitespace("a\vb\xC2\xA0"
                                   "c\xE3\x80\x80"),
            "a\vb\xC2\xA0"
            "c\xE3\x80\x80");
}

TEST(SerializeAccountProfile, KeysInOrderAbsentAsNull) {
  struct Case {
    AccountProfileResponse response;
    const char* json;
  };
  // Keys always come out as authenticated, avatar, avatar_error. Absent values are written as
  // null, and quotes and newlines inside strings are JSON-escaped.
  const Case cases[] = {
      {{false, std::nullopt, std::nullopt},
       R"({"authenticated":false,"avatar":null,"avatar_error":null})"},
      {{true, "data:image/png;base64,iVBOR", std::nullopt},
       R"({"authenticated":true,"avatar":"data:image/png;base64,iVBOR","avatar_error":null})"},
      {{true, std::nullopt, "Could not load the profile photo from SSO"},
       R"({"authenticated":true,"avatar":null,"avatar_error":"Could not load the profile photo from SSO"})"},
      {{true, std::nullopt, "say \"x\"\n"},
       R"({"authenticated":true,"avatar":null,"avatar_error":"say \"x\"\n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_account_profile(c.response), c.json);
  }
}

}  // namespace
}  // namespace lumacast

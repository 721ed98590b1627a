/*
 * Checks the credentials from both sides: which "Authorization" values a server accepts and which
 * one a client sends, with the Base64 coding that the Basic form rests on.
 */
#include "pkg/orvCore/credentials.h"

#include <gtest/gtest.h>

#include <string>

// Which "Authorization" values pass for each way of setting credentials.
TEST(Credentials, AcceptsOnlyTheConfiguredForms) {
  // The fields are user, password and token, in that order. The password contains a colon, so
  // decoded text "admin:pw:x" has to be split at the first colon only.
  const orvcore::Credentials basic{"admin", "pw:x", ""};
  const orvcore::Credentials token{"", "", "t0k"};
  const orvcore::Credentials both{"admin", "pw:x", "t0k"};
  const orvcore::Credentials none{};
  const std::string goodBasic = "Basic " + orvcore::EncodeBase64("admin:pw:x");
  struct Case {
    const orvcore::Credentials* creds;
    std::string header;
    bool ok;
  } cases[] = {
      {&none, "", true},
      {&none, "Bearer anything", true},
      {&basic, goodBasic, true},
      {&basic, "basic " + orvcore::EncodeBase64("admin:pw:x"), true},
      {&basic, "", false},
      {&basic, "Basic " + orvcore::EncodeBase64("admin:pw:y"), false},
      {&basic, "Basic " + orvcore::EncodeBase64("admin:pw:x "), false},
      {&basic, "Basic " + orvcore::EncodeBase64("adminpw:x"), false},
      {&basic, "Basic " + orvcore::EncodeBase64("admin"), false},
      {&basic, "Basic not*base64", false},
      {&basic, "Bearer pw:x", false},
      {&token, "Bearer t0k", true},
      {&token, "Token t0k", true},
      {&token, "Bearer  t0k ", true},
      {&token, "Bearer t0", false},
      {&token, "Bearer t0kk", false},
      {&token, "t0k", false},
      {&token, "Basic " + orvcore::EncodeBase64(":t0k"), false},
      {&both, goodBasic, true},
      {&both, "Bearer t0k", true},
      {&both, "Bearer pw:x", false},
  };
  // With nothing configured, any header passes, even a Bearer one. Extra spaces around a token are
  // tolerated, but a space encoded as part of the password makes it a different password.
  for (const auto& tc : cases) EXPECT_EQ(tc.creds->Accepts(tc.header), tc.ok) << "'" << tc.header << "'";
}

TEST(Credentials, Base64RoundTripAndClientHeader) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "user:p\xc3\xa4ss\n"}) {
    std::string back;
    ASSERT_TRUE(orvcore::DecodeBase64(orvcore::EncodeBase64(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(orvcore::EncodeBase64("admin:s3cret"), "YWRtaW46czNjcmV0");
  std::string out;
  // Refused for its length, which is not a multiple of four; the next one has its padding in the
  // middle.
  EXPECT_FALSE(orvcore::DecodeBase64("abc", out));
  EXPECT_FALSE(orvcore::DecodeBase64("a=bc", out));
  EXPECT_EQ((orvcore::Credentials{"u", "p", ""}.Header()), "Basic " + orvcore::EncodeBase64("u:p"));
  // When a token is set, it takes precedence over user and password.
  EXPECT_EQ((orvcore::Credentials{"u", "p", "t"}.Header()), "Bearer t");
  EXPECT_EQ(orvcore::Credentials{}.Header(), "");
}

#include "pkg/orvCore/credentials.h"

#include <gtest/gtest.h>

#include <string>

// Which "Authorization" values pass for each way of setting credentials.
TEST(Credentials, AcceptsOnlyTheConfiguredForms) {
  const orv::Credentials basic{"admin", "pw:x", ""};
  const orv::Credentials token{"", "", "t0k"};
  const orv::Credentials both{"admin", "pw:x", "t0k"};
  const orv::Credentials none{};
  const std::string goodBasic = "Basic " + orv::EncodeBase64("admin:pw:x");
  struct Case {
    const orv::Credentials* creds;
    std::string header;
    bool ok;
  } cases[] = {
      {&none, "", true},
      {&none, "Bearer anything", true},
      {&basic, goodBasic, true},
      {&basic, "basic " + orv::EncodeBase64("admin:pw:x"), true},
      {&basic, "", false},
      {&basic, "Basic " + orv::EncodeBase64("admin:pw:y"), false},
      {&basic, "Basic " + orv::EncodeBase64("admin:pw:x "), false},
      {&basic, "Basic " + orv::EncodeBase64("adminpw:x"), false},
      {&basic, "Basic " + orv::EncodeBase64("admin"), false},
      {&basic, "Basic not*base64", false},
      {&basic, "Bearer pw:x", false},
      {&token, "Bearer t0k", true},
      {&token, "Token t0k", true},
      {&token, "Bearer  t0k ", true},
      {&token, "Bearer t0", false},
      {&token, "Bearer t0kk", false},
      {&token, "t0k", false},
      {&token, "Basic " + orv::EncodeBase64(":t0k"), false},
      {&both, goodBasic, true},
      {&both, "Bearer t0k", true},
      {&both, "Bearer pw:x", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.creds->Accepts(tc.header), tc.ok) << "'" << tc.header << "'";
}

TEST(Credentials, Base64RoundTripAndClientHeader) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "user:p\xc3\xa4ss\n"}) {
    std::string back;
    ASSERT_TRUE(orv::DecodeBase64(orv::EncodeBase64(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(orv::EncodeBase64("admin:s3cret"), "YWRtaW46czNjcmV0");
  std::string out;
  EXPECT_FALSE(orv::DecodeBase64("abc", out));
  EXPECT_FALSE(orv::DecodeBase64("a=bc", out));
  EXPECT_EQ((orv::Credentials{"u", "p", ""}.Header()), "Basic " + orv::EncodeBase64("u:p"));
  EXPECT_EQ((orv::Credentials{"u", "p", "t"}.Header()), "Bearer t");
  EXPECT_EQ(orv::Credentials{}.Header(), "");
}

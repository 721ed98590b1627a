// gzip bodies, URL redaction and query escaping of the HTTP layer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "pkg/httpClient/httpClient.h"
#include "pkg/influxClient/influxClient.h"
#include "pkg/orvCore/compilerWarnings.h"

namespace {

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // GCC 12 sees a resize that could wrap around here; inflate leaves
  // avail_out at most the size it was given (a false positive).
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  out.resize(out.size() - zs.avail_out);
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  inflateEnd(&zs);
  return out;
}

TEST(HttpClient, GzipRoundTrip) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "cpu_load,hostname=n1 value=" + std::to_string(i) + "i 1766372400000000000\n";
  for (const std::string& in : {std::string(), std::string("x"), body}) {
    std::string z;
    ASSERT_FALSE(httpclient::Gzip(in, z));
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
    EXPECT_EQ(gunzip(z), in);
  }
}

TEST(HttpClient, RedactURLHidesOnlyThePassword) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:secret@host:80/p?q=1", "http://u:***@host:80/p?q=1"},
      {"https://u@host/", "https://u@host/"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://host:1/write", "http://host:1/write"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpclient::RedactURL(c.in), c.out) << c.in;
}

TEST(HttpClient, CheckURL) {
  EXPECT_FALSE(httpclient::Client::CheckURL("http://127.0.0.1:8080/write"));
  for (std::string bad : {"", "://x", "http://exa mple/", "http://u:secret@exa mple/"}) {
    auto err = httpclient::Client::CheckURL(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
  }
}

TEST(InfluxClient, QueryEscape) {
  EXPECT_EQ(influxclient::QueryEscape("my org/ä&=x~_.-"), "my+org%2F%C3%A4%26%3Dx~_.-");
}

}  // namespace

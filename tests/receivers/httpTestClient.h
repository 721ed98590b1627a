#pragma once
// A small libcurl client for the HTTP receiver tests: one easy handle, so
// consecutive requests reuse the connection as a real client would.

#include <curl/curl.h>

#include <string>
#include <vector>

namespace httptest {

struct Reply {
  long status = 0;
  std::string body;
  long newConnections = 0;  // connections opened for this request
  bool ok = false;          // transfer completed
};

class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& user = "", const std::string& pass = "", bool chunked = false) {
    Reply r;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    struct curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
    if (chunked) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
    if (method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (!user.empty() || !pass.empty()) {
      curl_easy_setopt(h_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h_, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(h_, CURLOPT_PASSWORD, pass.c_str());
    }
    r.ok = curl_easy_perform(h_) == CURLE_OK;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    curl_slist_free_all(hdrs);
    return r;
  }

 private:
  static size_t collect(char* p, size_t sz, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, sz * n);
    return sz * n;
  }
  CURL* h_;
};

}  // namespace httptest

/*
 * Sends blocking HTTP requests through libcurl easy handles that are pooled between calls, and
 * offers helpers that hide passwords in URLs and gzip a body. Do takes a handle from the pool or
 * makes one, sets every option anew, performs the transfer while the callbacks fill the Response,
 * and gives the handle back. A handle carries its live connection with it, so pooling handles is
 * what reuses connections. The idle list is the state shared between threads and is guarded by a
 * mutex; a timer closes handles that stay unused too long.
 */
#include "pkg/httpClient/httpClient.h"

#include <strings.h>

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace httpclient {

namespace {

// Bytes of an answer's body that onBody stores; what follows is received and discarded.
constexpr size_t kMaxKeptBody = 4096;

// libcurl's global set-up must be done once before other use, and clients may be created on
// several threads, hence the once flag.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Receiving {
  Response* resp;
};

// libcurl calls this once per header line, and the data is not null-terminated. It must return the
// full length, as any other value makes libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  auto* r = static_cast<Receiving*>(user);
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim answer) starts the answer afresh.
    auto sp = line.find(' ');
    // "HTTP/1.1 503 Service Unavailable" leaves "503 Service Unavailable"; an HTTP/2 line leaves
    // just the code, which Do completes.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    r->resp->statusText.assign(rest);
    r->resp->body.clear();
    r->resp->retryAfter = orvcore::Duration(0);
  } else if (line.size() > 12 && strncasecmp(line.data(), "retry-after:", 12) == 0) {
    int64_t sec = 0;
    size_t i = 12;
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t digits = i;
    // Stops adding digits once sec reaches a day, so a long number cannot overflow: 999999 stops
    // at 99999 and is then cut to 86400. The date form has no digit here, so retryAfter keeps its
    // value.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && sec < 86400; ++i) sec = sec * 10 + (line[i] - '0');
    if (i > digits) r->resp->retryAfter = std::chrono::seconds(std::min<int64_t>(sec, 86400));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  auto* r = static_cast<Receiving*>(user);
  std::string& b = r->resp->body;
  // With 4000 bytes held and 1000 arriving, 96 are appended. The full length is still returned,
  // since a smaller count would make libcurl fail the request.
  if (b.size() < kMaxKeptBody) b.append(data, std::min(len, kMaxKeptBody - b.size()));
  return len;
}

const char* reasonFor(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string methodWord(const std::string& method) {
  // As the error texts of common HTTP clients read: "Post", "Get".
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    w += c;
  }
  return w;
}

}  // namespace

// The handle pool behind a Client. A handle is either in idle or owned by one running Do, so no
// two threads use the same one. The mutex covers the list alone; handles are created and closed
// outside it, as closing a connection can take time.
struct Client::Impl {
  explicit Impl(ClientOptions o) : opts(o), reaper([this] { reap(); }) {}

  struct Idle {
    CurlPtr handle;
    std::chrono::steady_clock::time_point since;
  };

  CurlPtr take() {
    {
      orvcore::MutexLock lk(m);
      if (!idle.empty()) {
        // Takes the handle used last, whose connection is the most likely to be still open; older
        // ones are left to expire.
        CurlPtr h = std::move(idle.back().handle);
        idle.pop_back();
        return h;
      }
    }
    // May be null when libcurl cannot make a handle; Do checks for it.
    return CurlPtr(curl_easy_init());
  }

  void giveBack(CurlPtr h) {
    CurlPtr dropped;
    bool arm = false;
    {
      orvcore::MutexLock lk(m);
      if (idle.size() >= opts.maxIdleConnections) {
        dropped = std::move(h);
      } else {
        idle.push_back(Idle{std::move(h), std::chrono::steady_clock::now()});
        arm = opts.idleConnTimeout.count() > 0;
      }
    }
    // A handle that finds no room closes its connection here, outside the lock.
    dropped.reset();
    // An armed timer is left alone because it is due for an older handle, and reap sets the next
    // one. With a limit of 30 s and handles returned at 0 s and 10 s, the reap at 30 s closes the
    // first and arms again for 20 s.
    if (arm && !reaper.Armed()) reaper.Reset(opts.idleConnTimeout);
  }

  // Closes the connections that have been idle for the limit and waits for
  // the next one to come due.
  void reap() {
    // Collects the handles under the lock so that they can be closed after it is released.
    std::vector<CurlPtr> expired;
    orvcore::Duration next{0};
    {
      orvcore::MutexLock lk(m);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto age = now - it->since;
        if (age >= opts.idleConnTimeout) {
          expired.push_back(std::move(it->handle));
          it = idle.erase(it);
        } else {
          auto left = std::chrono::duration_cast<orvcore::Duration>(opts.idleConnTimeout - age);
          if (next.count() == 0 || left < next) next = left;
          ++it;
        }
      }
    }
    expired.clear();
    if (next.count() > 0) reaper.Reset(next);
  }

  void closeIdle() {
    // The handles are closed when this vector goes out of scope, after the lock is released.
    // Handles in use by a running Do are not in the list and join the pool when that call ends.
    std::vector<Idle> all;
    {
      orvcore::MutexLock lk(m);
      all.swap(idle);
    }
    reaper.Stop();
  }

  // Constant after construction, so it is read without the mutex.
  const ClientOptions opts;
  orvcore::Mutex m;
  std::vector<Idle> idle ORV_GUARDED_BY(m);  // most recently used last
  // Declared last: destroyed first, so a running reap never meets a
  // destroyed pool.
  orvchan::OneShotTimer reaper;
};

Client::Client(ClientOptions o) {
  globalInit();
  impl_ = std::make_shared<Impl>(o);
}

Client::~Client() = default;

orvcore::Error Client::CheckURL(std::string_view url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return orvcore::Error("out of memory");
  // libcurl wants a null-terminated string, which a string_view does not promise.
  std::string s(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) return orvcore::Error("parse \"" + RedactURL(url) + "\": " + curl_url_strerror(rc));
  return {};
}

namespace {
// A non-zero result makes libcurl abort the transfer, which Do then reports as an error.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return orvchan::ShuttingDown() && orvchan::SteadyClock::now() >= orvchan::ShutdownDeadline() ? 1 : 0;
}
}  // namespace

orvcore::Error Client::Do(const Request& req, Response& resp) {
  resp = Response{};
  CurlPtr h = impl_->take();
  if (!h) return orvcore::Error(methodWord(req.method) + " \"" + RedactURL(req.url) + "\": cannot create HTTP handle");
  CURL* c = h.get();
  // Reset keeps the handle's live connection, so it is reused.
  curl_easy_reset(c);

  char errbuf[CURL_ERROR_SIZE];
  // An empty first byte tells later that libcurl wrote no message of its own.
  errbuf[0] = 0;
  Receiving rcv{&resp};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would not work with requests on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // One connection per handle makes maxIdleConnections, which counts handles, a bound on idle
  // connections too.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  // Once shutdown has begun no request outlasts its deadline: a request
  // started then gets the time left, one under way is ended by the progress
  // callback (called about once a second, also while nothing moves).
  orvcore::Duration limit = impl_->opts.timeout;
  if (orvchan::ShuttingDown()) {
    auto left = orvchan::ShutdownTimeLeft(std::chrono::hours(24));
    // With a timeout of 30 s and 5 s left, the request gets 5 s; with no timeout it also gets 5 s.
    // The floor of 1 ms matters because a limit of 0 would mean none at all.
    if (limit.count() <= 0 || left < limit) limit = std::max<orvcore::Duration>(left, std::chrono::milliseconds(1));
  }
  if (limit.count() > 0) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    // A limit below a millisecond rounds to 0, which libcurl reads as no timeout.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, ms));
  }
  // The progress callback is called only when this option is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  if (impl_->opts.idleConnTimeout.count() > 0) {
    long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(impl_->opts.idleConnTimeout).count());
    // Makes libcurl itself refuse to reuse a connection idle for longer than this, even if the
    // timer has not run yet. The option counts whole seconds, so 500 ms becomes 1.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, std::max(1L, s));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rcv);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rcv);

  SlistPtr headers;
  auto addHeader = [&headers](const char* line) {
    // Append returns the head of the list, usually the same pointer as before. It must be released
    // before reset, or reset would free the list it has just been given. On failure the old list
    // stays owned and the line is left out.
    curl_slist* n = curl_slist_append(headers.get(), line);
    if (n) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  for (const auto& hd : req.headers) addHeader(hd.c_str());
  if (req.method == "POST") {
    // Servers that do not answer "100 Continue" would cost a second per post.
    addHeader("Expect:");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so it must stay in place until the transfer ends. The size
    // is given explicitly because the view has no terminator and compressed data can hold zero
    // bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.basicAuth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  orvcore::Error err;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    err = orvcore::Error(methodWord(req.method) + " \"" + RedactURL(req.url) + "\": " + detail);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    // A text without a space is a bare code: "200" becomes "200 OK", while a code reasonFor does
    // not list stays a number.
    if (resp.statusText.empty() || resp.statusText.find(' ') == std::string::npos) {
      // HTTP/2 status lines carry no reason.
      resp.statusText = std::to_string(resp.status);
      const char* r = reasonFor(resp.status);
      if (*r) resp.statusText += std::string(" ") + r;
    }
  }
  // The request's data lives on this stack frame: do not leave pointers to it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // libcurl holds its own copies of these strings, and the handle may wait in the pool for a long
  // time.
  curl_easy_setopt(c, CURLOPT_USERNAME, "");
  curl_easy_setopt(c, CURLOPT_PASSWORD, "");
  // Failed requests return their handle too, since an easy handle can be used again after an
  // error.
  impl_->giveBack(std::move(h));
  return err;
}

void Client::CloseIdleConnections() { impl_->closeIdle(); }

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // Ends the authority at the first of these characters, so an "@" in a path or query is not taken
  // for the end of a user name.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":***";
  out += url.substr(start + at);
  return out;
}

// Compresses in one call. in must not view out, whose storage is resized before the input is read.
orvcore::Error Gzip(std::string_view in, std::string& out) {
  // zlib counts the input in a 32-bit field, and a larger size would be cut short silently.
  if (in.size() > 0xffffffffu) return orvcore::Error("gzip: body too large");
  z_stream zs{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return orvcore::Error("gzip: cannot initialise compression");
  // Room for the worst case lets a single deflate call finish; the surplus is cut off at the end.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // Only Z_STREAM_END means the whole member was written; otherwise out is emptied so that no
  // partial data is left in it.
  if (rc != Z_STREAM_END) {
    out.clear();
    return orvcore::Error("gzip: compression failed");
  }
  out.resize(produced);
  return {};
}

}  // namespace httpclient

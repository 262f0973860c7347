// The libcurl transport. Each request gets its own easy handle, driven through a private multi
// handle so that a cancellation from another thread wakes the wait at once instead of at the
// next progress tick.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "net/http.h"
#include "net/http_internal.h"
#include "platform/trust.h"

namespace mirelock::net {
namespace {

using core::Error;
using core::Result;

// curl_global_init is not safe to race with itself on every libcurl build; a function-local
// static runs it exactly once. Never cleaned up: the process may issue requests until exit.
CURLcode globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// The one conversion of a curl result into an Error: curl's detailed message when it left
// one, else the code's generic text, plus the system's reason when the failure came from a
// system call and curl did not already say it.
Error curlError(CURLcode code, const char* detail, long os_errno) {
  std::string text = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (os_errno != 0) {
    const std::string reason = core::FromErrno(static_cast<int>(os_errno)).text();
    if (text.find(reason) == std::string::npos) text += fmt::format(" ({})", reason);
  }
  return Error(std::move(text));
}

Error curlMultiError(CURLMcode code) { return Error(curl_multi_strerror(code)); }

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State the callbacks share with the transfer loop; lives on the calling thread's stack for
// the duration of one request.
struct Transfer {
  const core::Context* Ctx = nullptr;
  std::size_t MaxBody = kDefaultMaxBodyBytes;
  bool BodyTooLarge = false;
  net::Response Response;
  std::vector<Header> Fields;  // of the latest header block; become response.headers
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->MaxBody - std::min(t->MaxBody, t->Response.Body.size())) {
    t->BodyTooLarge = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  t->Response.Body.append(data, n);
  return n;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called once per header line, status lines included. Every status line (an interim 1xx, a
// redirect, the final answer) starts a new header block, so what remains at the end belongs
// to the final response.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->Fields.clear();
    t->Response.Reason.clear();
    // "HTTP/1.1 200 OK": the reason is whatever follows the code.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos)
        t->Response.Reason = std::string(trimOWS(line.substr(sp2 + 1)));
    }
    return n;
  }
  if (line.starts_with(' ') || line.starts_with('\t')) {
    // Obsolete line folding: continues the previous value.
    if (!t->Fields.empty()) {
      t->Fields.back().Value += " ";
      t->Fields.back().Value += trimOWS(line);
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // blank end line or junk
  t->Fields.push_back(
      {std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1)))});
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->Ctx->Done() ? 1 : 0;
}

// Loopback targets (the local platform simulator, tests) never go through a proxy taken from
// the environment.
bool isLoopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* host = nullptr;
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view h(host);
    loopback = internal::EqualsIgnoreCase(h, "localhost") || h.starts_with("127.") || h == "[::1]";
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

// Scheme, host and port of an absolute URL, the scheme and host in lower case and the port
// the scheme's default when the URL has none; nullopt when it is not such a URL.
struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Port;
};

std::optional<Origin> originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const auto lower = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    out = Origin{lower(scheme), lower(host), port};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request that follows `from`'s answer `status` to `location`. A redirect is followed only
// on the same host and never from https to http: the answer of another host, or one read in
// the clear, would be taken for the platform's. The method changes as browsers and curl
// change it; the credential stays with the scheme and port it was given for.
Result<Request> redirected(const Request& from, int status, const std::string& location) {
  const auto refused = [&](std::string_view why) {
    return core::Fail(core::Errorf("redirect to {:?} refused: {}", location, why));
  };
  const auto a = originOf(from.URL);
  const auto b = originOf(location);
  if (!a || !b || (b->Scheme != "http" && b->Scheme != "https")) {
    return refused("not an http or https URL");
  }
  if (b->Host != a->Host) return refused("it leads to another host");
  if (a->Scheme == "https" && b->Scheme != "https") return refused("it leaves https");
  Request next = from;
  next.URL = location;
  if ((status == 303 && from.Method != "HEAD") ||
      ((status == 301 || status == 302) && from.Method == "POST")) {
    next.Method = "GET";
    next.Body.clear();
  }
  if (a->Scheme != b->Scheme || a->Port != b->Port) next.Headers.Remove("Authorization");
  if (auto st = internal::ValidateRequest(next); !st) return core::Fail(st.error());
  return next;
}

long toMillis(core::Duration d) {
  if (d <= core::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::min<long long>(ms, std::numeric_limits<long>::max()));
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {}

  Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override {
    const std::string what = internal::Describe(req);
    if (auto st = internal::ValidateRequest(req); !st)
      return core::Fail(Error::Wrap(what, st.error()));
    if (auto st = ctx.Err(); !st) return core::Fail(Error::Wrap(what, st.error()));
    if (CURLcode rc = globalInit(); rc != CURLE_OK) {
      return core::Fail(Error::Wrap(what, curlError(rc, nullptr, 0)));
    }
    // Redirects are followed here, not by curl, which would follow them to any host. The
    // request's time limit covers all of them together.
    const auto start = std::chrono::steady_clock::now();
    const bool limited = req.Timeout && *req.Timeout > core::Duration::zero();
    Request hop = req;
    for (int redirects = 0;; ++redirects) {
      if (limited) {
        const core::Duration left = *req.Timeout - (std::chrono::steady_clock::now() - start);
        if (left <= core::Duration::zero()) {
          return core::Fail(Error::Wrap(what, timedOut(*req.Timeout)));
        }
        hop.Timeout = left;
      }
      std::string location;
      auto result = perform(ctx, hop, req.Timeout, &location);
      if (!result) return core::Fail(Error::Wrap(what, result.error()));
      if (location.empty() || !isRedirect(result->Status)) return result;
      if (redirects == kMaxRedirects) {
        return core::Fail(
            Error::Wrap(what, core::Errorf("stopped after {} redirects", kMaxRedirects)));
      }
      auto next = redirected(hop, result->Status, location);
      if (!next) return core::Fail(Error::Wrap(what, next.error()));
      hop = std::move(*next);
    }
  }

 private:
  static Error timedOut(core::Duration limit) {
    return Error::Wrap(fmt::format("request timed out after {}", core::FormatDuration(limit)),
                       core::ErrDeadlineExceeded);
  }

  // One request, no redirect followed: *location gets the absolute address an answer
  // redirects to ("" when none). `limit` is the request's whole time limit, for the message.
  Result<Response> perform(const core::Context& ctx, const Request& req,
                           std::optional<core::Duration> limit, std::string* location) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return core::Fail("failed to initialise libcurl");

    Transfer t;
    t.Ctx = &ctx;
    t.MaxBody = req.MaxBodyBytes.value_or(kDefaultMaxBodyBytes);
    char errbuf[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&](const std::string& line) -> bool {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      (void)headers.release();
      headers.reset(next);
      return true;
    };
    bool ok = true;
    for (const auto& h : req.Headers) {
      // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
      ok = ok && addHeader(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value);
    }
    // curl would otherwise add headers of its own: a form content type on POST, and
    // "Expect: 100-continue" on large bodies, which stalls servers that never answer it.
    if (!req.Headers.Has("Content-Type")) ok = ok && addHeader("Content-Type:");
    if (!req.Headers.Has("Expect")) ok = ok && addHeader("Expect:");
    if (!ok) return core::Fail("failed to build request headers");

    CURL* h = easy.get();
    const long timeout_ms = toMillis(req.Timeout.value_or(core::Duration::zero()));
    curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.CAFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.CAFile.c_str());
    } else if (platform::HasNativeRootStore()) {
      // Windows: no bundle is compiled in; the system's roots are the ROOT store.
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    // An empty proxy turns off the environment's proxy for this request only.
    if (isLoopbackHost(req.URL)) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (req.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.Method == "GET" && req.Body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.Method == "POST" || !req.Body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      }
      if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }

    if (CURLMcode mc = curl_multi_add_handle(multi.get(), h); mc != CURLM_OK) {
      return core::Fail(curlMultiError(mc));
    }
    CURLcode code = CURLE_OK;
    bool aborted = false;
    {
      // Wakes the poll below when the context is cancelled from another thread. Declared
      // after the handles so that it is gone before they are cleaned up.
      CURLM* m = multi.get();
      std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
      for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
          curl_multi_remove_handle(m, h);
          return core::Fail(curlMultiError(mc));
        }
        if (running == 0) break;
        if (ctx.Done()) {
          aborted = true;
          break;
        }
        // Wake at least once a second, and at the context's deadline.
        core::Duration wait = std::min<core::Duration>(ctx.Remaining(), std::chrono::seconds(1));
        const int wait_ms = static_cast<int>(std::max<long>(toMillis(wait), 1));
        if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
          curl_multi_remove_handle(m, h);
          return core::Fail(curlMultiError(mc));
        }
      }
      if (!aborted) {
        int left = 0;
        code = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
        }
      }
      curl_multi_remove_handle(m, h);
    }

    if (aborted || code != CURLE_OK) {
      // The context outranks whatever curl made of the abort.
      if (auto st = ctx.Err(); !st) return core::Fail(st.error());
      if (code == CURLE_WRITE_ERROR && t.BodyTooLarge) {
        return core::Fail(core::Errorf("response body exceeds {} bytes", t.MaxBody));
      }
      if (code == CURLE_OPERATION_TIMEDOUT && timeout_ms > 0) {
        return core::Fail(timedOut(limit.value_or(*req.Timeout)));
      }
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      return core::Fail(curlError(code, errbuf, os_errno));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.Response.Status = static_cast<int>(status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      *location = redirect;
    }
    for (auto& f : t.Fields) t.Response.Headers.Add(std::move(f.Name), std::move(f.Value));
    return std::move(t.Response);
  }

  CurlTransportOptions options_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace mirelock::net

/*
 * Performs a single HTTPS GET through a libcurl easy handle and follows redirects itself, in a
 * loop that calls curl_easy_perform again on the same handle. A stack-held Transfer is shared with
 * libcurl's write and progress callbacks. On the first body chunk they decide whether the answer
 * is the final one and whether the Body wants it. They enforce the byte cap and set flags saying
 * why they stopped. After each perform, get turns those flags into an Error kind, follows a
 * redirect, or builds the Response.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::http {
namespace {

// Passed to the callbacks as their user pointer, so it must outlive every curl_easy_perform in
// get. The per-answer fields are reset at the top of each loop pass, while followed keeps counting
// across them.
struct Transfer {
  CURL* curl = nullptr;
  const Policy* policy = nullptr;
  const Request* request = nullptr;
  Body* body = nullptr;
  int followed = 0;       // redirects followed so far
  bool begun = false;     // the body's status was given
  bool skipped = false;   // the body is left unread on purpose
  std::int64_t base = 0;  // resume_from for a partial answer
  // Bytes of the current answer already accepted by Body::write.
  std::int64_t received = 0;
  // Set by the callbacks and read by get after perform to pick the Error kind.
  bool too_large = false;
  bool cancelled = false;
  bool aborted = false;
  bool body_failed = false;

  // The status code of the latest answer; 0 before any headers have arrived.
  long status() const {
    long s = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &s);
    return s;
  }

  // The redirect this answer asks for, when the policy follows it.
  std::optional<std::string> redirect_to_follow() const {
    const long s = status();
    // With redirects_max 2, the answers seen with followed at 0 and 1 may redirect, and a third
    // 3xx becomes the final answer. A 3xx without a Location header also ends here.
    if (s < 300 || s > 399 || followed >= policy->redirects_max) return std::nullopt;
    const char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return std::nullopt;
    std::string url(next);
    if (policy->redirect_allowed && !policy->redirect_allowed(url)) return std::nullopt;
    return url;
  }

  // False when the body is not to be read.
  bool start() {
    begun = true;
    if (redirect_to_follow()) {
      skipped = true;
      return false;
    }
    const long s = status();
    // Only a 206 counts the resumed offset. A server that ignores the range and answers 200 sends
    // the whole body, which is counted from 0.
    base = s == 206 ? request->resume_from : 0;
    if (!body->begin(s)) {
      skipped = true;
      return false;
    }
    return true;
  }

  // libcurl treats any return other than n as CURLE_WRITE_ERROR and stops the transfer, so
  // returning 0 is how each refusal ends it.
  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->begun && !t->start()) return 0;
    if (t->skipped) return 0;
    const std::int64_t cap = t->request->body_bytes_max;
    // Resuming at 4 with a cap of 10, a 6-byte chunk gives 4 + 0 + 6 = 10, which is accepted; with
    // a cap of 9 it is refused. A chunk that would cross the cap is refused whole, so none of it
    // reaches the body.
    if (cap >= 0 && t->base + t->received + static_cast<std::int64_t>(n) > cap) {
      t->too_large = true;
      return 0;
    }
    if (!t->body->write(std::string_view(data, n))) {
      t->body_failed = true;
      return 0;
    }
    t->received += static_cast<std::int64_t>(n);
    return n;
  }

  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. The upload counters are
  // ignored, and the status may still be 0 before headers arrive.
  static int on_progress(void* user, curl_off_t announced, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancelled && t->request->cancelled()) {
      t->cancelled = true;
      return 1;
    }
    if (!t->body->progress(t->status(), announced, now)) {
      t->aborted = true;
      return 1;
    }
    return 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// An empty vector yields a null list, so get leaves the matching option unset.
List make_list(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& item : items) list = curl_slist_append(list, item.c_str());
  return List(list);
}

}  // namespace

std::expected<Response, Error> get(const Policy& policy, const Request& request, Body& body) {
  static std::once_flag once;
  // curl_global_init is not itself thread-safe, so call_once runs it exactly once even when get is
  // called from several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{Error::Kind::transfer, "cannot start a transfer"});
  CURL* c = easy.get();
  const List headers = make_list(request.headers);
  const List connect_to = make_list(policy.connect_to);
  char error[CURL_ERROR_SIZE] = {};
  // "N-" asks for everything from offset N to the end; it is only set when resume_from is above 0.
  const std::string range = std::to_string(request.resume_from) + "-";

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Applies to every URL given to this handle, followed redirects included, so an http address
  // fails as a transfer error.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  if (policy.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, policy.ca_file->c_str());
  if (!policy.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, policy.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, policy.connect_timeout_seconds);
  // Under 1 byte per second for stall_timeout_seconds ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, policy.stall_timeout_seconds);
  // libcurl takes 0 as no limit, and the limit applies to each perform, so each redirect hop gets
  // its own budget.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, policy.total_timeout_seconds);
  if (request.resume_from > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

  Transfer t;
  t.curl = c;
  t.policy = &policy;
  t.request = &request;
  t.body = &body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The xferinfo callback only runs once this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  std::string url = request.url;
  for (;;) {
    t.begun = false;
    t.skipped = false;
    t.received = 0;
    error[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(c);
    // A refusal by start() comes back from perform as a write error; it is a deliberate end, not a
    // failure.
    if (rc == CURLE_WRITE_ERROR && t.skipped) rc = CURLE_OK;  // stopped on purpose
    auto fail = [&](Error::Kind kind) {
      return std::unexpected(Error{kind, error[0] != '\0' ? error : curl_easy_strerror(rc)});
    };
    // The flags are checked before rc because each of those stops surfaces as a generic curl
    // error, and the flag says which cause it really was.
    if (t.too_large) return fail(Error::Kind::too_large);
    if (t.cancelled) return fail(Error::Kind::cancelled);
    if (t.aborted) return fail(Error::Kind::aborted);
    if (t.body_failed) return fail(Error::Kind::body);
    if (rc != CURLE_OK) return fail(Error::Kind::transfer);

    if (auto next = t.redirect_to_follow()) {
      ++t.followed;
      url = std::move(*next);
      continue;
    }
    // No write callback ran, so the Body gets its status here; its answer is moot because there is
    // nothing left to read.
    if (!t.begun) t.start();  // an empty body
    Response response;
    response.status = t.status();
    const char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) response.url = effective;
    const char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    // Only a 3xx that was not followed reaches this point, so redirect holds the target the caller
    // may still act on.
    if (response.status >= 300 && response.status <= 399 && next != nullptr) response.redirect = next;
    return response;
  }
}

}  // namespace platform::http

// http_client.h: the blocking HTTP GET of a stream URL, with the response
// body read pull-style. Runs on the calling thread; the body then belongs to
// whichever thread reads it (one at a time). A stop request from any thread
// abandons a waiting connect or read promptly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "byte_stream.h"
#include "common/result.h"

namespace kmr::audio {

// How long a body read may wait without receiving a byte before it fails.
inline constexpr int kStallSeconds = 30;

// The body of a response; `read` blocks until data, end or failure.
class HttpBody : public ByteStream {
public:
    // Set while the body is read on the thread that made the request: when
    // it returns true and the network has been silent for a short while,
    // waiting is abandoned. Cleared (pass {}) before the body changes thread.
    virtual void set_abandon_check(std::function<bool()> check) = 0;
};

struct HttpResponse {
    long status = 0;
    std::optional<std::string> content_type;
    std::unique_ptr<HttpBody> body;
};

struct HttpRequestControl {
    std::stop_token stop;                  // abandons the transfer at once
    std::function<bool()> abandon_check;  // as HttpBody::set_abandon_check
};

// Initialises libcurl (and the TLS library under it) once per process.
// Called on the thread that creates the engine, so that the TLS library's
// per-thread state belongs to a thread that ends normally; http_get calls it
// too.
Status init_http_client();

// Why a GET brought no response: the client's description, and the status
// when the server answered with one of 400 or above (else 0).
struct HttpError : Error {
    long status = 0;
};

// GETs `url` and waits for the final response's headers. Follows up to 5
// redirects over http and https only; a status of 400 or above is an error.
// Returns the response, or why there is none.
Expected<HttpResponse, HttpError> http_get(const std::string& url, HttpRequestControl control);

}  // namespace kmr::audio

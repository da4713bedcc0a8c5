/*
 * Performs one blocking GET on a fresh easy handle. The body streams through _rcv_data into a
 * Transfer record, which enforces the size cap and keeps any exception. After the transfer, GET
 * turns those, then libcurl's result code, into exceptions before it reads the status. While an
 * HTTPConnectionCache lives, its share handle is attached so the request may reuse a kept
 * connection.
 */
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "app/Log.h"
#include "server/HTTPConnectionCache.h"

namespace {

// Per-transfer state that the write callback reaches through CURLOPT_WRITEDATA. It lives on GET's
// stack for the duration of curl_easy_perform.
struct Transfer {
    CURL* handle;
    HTTPResponse* response;
    size_t maxBodyBytes;
    bool tooLarge;
    std::exception_ptr failure; /* thrown while storing a chunk, rethrown after the transfer */
};

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

/* Appends a chunk to the body unless it would pass the cap; the count taken. */
size_t sStoreChunk(Transfer* transfer, const char* data, size_t length)
{
    // Room left under the cap: the min keeps the subtraction from wrapping once the body already
    // holds the cap. With a 64 MiB cap and 60 MiB stored, a 5 MiB chunk exceeds the 4 MiB left and
    // stops the transfer.
    if (length > transfer->maxBodyBytes - std::min(transfer->maxBodyBytes, transfer->response->get_size())) {
        transfer->tooLarge = true;
        return 0; // makes libcurl stop with a write error
    }
    curl_off_t expected = -1;
    // On the first chunk only, a Content-Length announced by the server presizes the body. It is
    // capped so that an inflated length cannot reserve more than the limit.
    if (transfer->response->get_size() == 0 &&
        curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK && expected > 0)
        transfer->response->reserve(std::min(static_cast<size_t>(expected), transfer->maxBodyBytes));
    transfer->response->process(data, length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

// libcurl calls this from C: no exception may cross it. A chunk that cannot be stored
// (no memory) stops the transfer, and GET rethrows what was caught.
size_t _rcv_data(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    // The log shows at most the first 100 bytes. The chunk is not zero-terminated, so this
    // precision bounds the read.
    int shown = static_cast<int>(std::min<size_t>(length, 100));
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(transfer->response)), shown,
             data);
    try {
        return sStoreChunk(transfer, data, length);
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
}

void sCheck(CURLcode code)
{
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(code));
}

} // namespace

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& parameters)
{
    // A null url is taken as empty. std::map iteration gives the ascending name order, and every
    // pair, the last included, ends with '&'. Example: {op: hi, rv: 2} gives "url?op=hi&rv=2&".
    std::string full = url ? url : "";
    if (!parameters.empty())
        full += "?";
    for (const auto& [name, value] : parameters)
        full += name + "=" + value + "&";
    return full;
}

HTTPResponse HTTPRequest::GET(const char* url, const std::map<std::string, std::string>& parameters,
                              const HTTPOptions& options)
{
    HTTPResponse response(BuildURL(url, parameters));
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("Could not create curl instance");
    CURL* h = handle.get();
    Transfer transfer{h, &response, options.maxBodyBytes, false, nullptr};
    sCheck(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data));
    sCheck(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    sCheck(curl_easy_setopt(h, CURLOPT_URL, response.get_request()));
    if (CURLSH* shared = HTTPConnectionCache::Current())
        sCheck(curl_easy_setopt(h, CURLOPT_SHARE, shared));
    sCheck(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    // A forged server could hand out firmware: always check who answers.
    sCheck(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    sCheck(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    // OCSP stapling is not required; the peer and host checks above still apply.
    sCheck(curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L));
    if (options.caFile)
        sCheck(curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile));
    // Requests run on worker threads: no signals for name-resolution time-outs.
    sCheck(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    sCheck(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds));
    sCheck(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.minBytesPerSecond));
    sCheck(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stallSeconds));
    Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
    CURLcode code = curl_easy_perform(h);
    // The stored exception and the size cap are checked before the code, because both end the
    // transfer as a plain write error that would hide the real reason.
    if (transfer.failure)
        std::rethrow_exception(transfer.failure);
    if (transfer.tooLarge)
        throw std::runtime_error("Reply larger than " + std::to_string(options.maxBodyBytes) + " bytes");
    sCheck(code);
    long status = 0;
    // Reached only after a completed transfer. Any status, 404 included, is recorded and returned
    // rather than thrown.
    sCheck(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status));
    response.set_status(status);
    return response;
}

#include "server/HTTPResponse.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

HTTPResponse::HTTPResponse(std::string requestUrl) : request(std::move(requestUrl)) {}

const char* HTTPResponse::get_request() const { return request.c_str(); }

long HTTPResponse::get_status() const { return status; }

char* HTTPResponse::get_response() { return response.data(); }

size_t HTTPResponse::get_size() const { return response.size(); }

void HTTPResponse::set_status(long value) { status = value; }

void HTTPResponse::process(const char* data, size_t length) { response.append(data, length); }

std::string HTTPResponse::take_response() { return std::exchange(response, {}); }

namespace {

constexpr size_t kPopulateFrom = 256 * 1024;
/* A length announced by the server is not yet bytes received: never commit more at once. */
constexpr size_t kPopulateUpTo = 16 * 1024 * 1024;

/* Maps in the whole pages of [data, data + length) in one call. Where a page fault is
 * dear (a virtual machine), a body of a megabyte faulting in page by page costs more than
 * copying it. Only a hint: an older kernel refuses it, and the pages then fault as before. */
void sPopulate(char* data, size_t length)
{
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~(page - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

} // namespace

void HTTPResponse::reserve(size_t length)
{
    response.reserve(length);
    if (length >= kPopulateFrom)
        sPopulate(response.data(), std::min(response.capacity(), kPopulateUpTo));
}

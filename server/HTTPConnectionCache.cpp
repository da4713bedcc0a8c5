/*
 * Owns one libcurl share handle and publishes it in a process-wide atomic. HTTPRequest::GET reads
 * it through Current and attaches it to each new easy handle. libcurl then brackets its shared
 * connection, DNS and TLS-session data with Lock and Unlock, which use one mutex per lock kind.
 */
#include "server/HTTPConnectionCache.h"

#include <atomic>

namespace {

// The published handle. It stays null while no cache lives or when setup failed.
std::atomic<CURLSH*> gCurrent{nullptr};

} // namespace

HTTPConnectionCache::HTTPConnectionCache() : share(curl_share_init())
{
    // A cache that cannot be set up only costs handshakes: requests then connect afresh.
    bool ready = share != nullptr && curl_share_setopt(share, CURLSHOPT_LOCKFUNC, Lock) == CURLSHE_OK &&
                 curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, Unlock) == CURLSHE_OK &&
                 curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                 curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                 curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                 curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    // Published only when every option took, so requests are never given a half-configured handle.
    if (ready)
        gCurrent.store(share);
}

HTTPConnectionCache::~HTTPConnectionCache()
{
    CURLSH* expected = share;
    // Withdrawn before cleanup, and only if the published pointer is still this cache's handle.
    gCurrent.compare_exchange_strong(expected, nullptr);
    curl_share_cleanup(share);
}

CURLSH* HTTPConnectionCache::Current() { return gCurrent.load(); }

void HTTPConnectionCache::Lock(CURL*, curl_lock_data data, curl_lock_access, void* cache)
{
    // Kinds outside the mutex array are ignored rather than indexed.
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<HTTPConnectionCache*>(cache)->locks[data].lock();
}

void HTTPConnectionCache::Unlock(CURL*, curl_lock_data data, void* cache)
{
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<HTTPConnectionCache*>(cache)->locks[data].unlock();
}

#pragma once
#include <curl/curl.h>

#include <mutex>

/* The connections, name lookups and TLS sessions that the requests of this process share
 * while one of these lives: a command's requests all go to one server, and each would
 * otherwise pay a new TCP (and TLS) handshake. At most one lives at a time; create it after
 * curl_global_init and let it end before curl_global_cleanup, when no request runs. Without
 * one, every request connects afresh. */
class HTTPConnectionCache {
public:
    HTTPConnectionCache();
    ~HTTPConnectionCache();
    HTTPConnectionCache(const HTTPConnectionCache&) = delete;
    HTTPConnectionCache& operator=(const HTTPConnectionCache&) = delete;

    /* The share handle of the living cache, or null. */
    static CURLSH* Current();

private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* cache);
    static void Unlock(CURL*, curl_lock_data data, void* cache);

    CURLSH* share;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

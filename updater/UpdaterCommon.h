#pragma once
// What the Updater operations share: opening the store, switching the sharing transport
// off before a connection, making outside text printable, and keeping exceptions inside.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Cindervex2/classes/Module.h"
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "store/UpdaterStore.h"

/* The store on `storeDirectory`, or empty after reporting "Failed to Create UpdaterStore
 * in: <callerName> - Exception: <text>". */
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName);

/* Records a sharing configuration with the LANVEX transport and its fallback off for the
 * module's next connection. Reports "Failed to SET network configuration" on failure. */
qErr _disableEther(Quorvel::Cindervex::Module& module, UpdaterDisplayInterface& display);

/* `text` with every byte outside printable ASCII replaced by '?': for names, versions and
 * tokens that come from modules and servers. */
std::string _printable(const std::string& text);

/* A build number as the server or the store writes it: unsigned decimal, 32 bits, a line end
 * allowed. Nothing for any other text. */
std::optional<uint32_t> _build_number(const std::string& text);
/* The same for a build text from the server; the debug log says when it is none. */
std::optional<uint32_t> _server_build_number(const std::string& text);

/* The store's file name of a build: BUILD".bird". */
std::string _bird_name(uint32_t build);

/* The local time as ctime writes it, without the newline (24 characters). */
std::string _ctime_now();

/* Runs `body` and returns its result; an exception that escapes it is reported as an
 * error naming `operation` and gives `failed` instead. */
template <class Result, class Body>
Result _guarded(UpdaterDisplayInterface& display, const char* operation, Result failed, Body&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::Error, "%s failed: %s", operation, e.what());
    } catch (...) {
        display.message(UpdaterDisplayInterface::Error, "%s failed", operation);
    }
    return failed;
}

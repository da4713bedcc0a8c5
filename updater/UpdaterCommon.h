#pragma once
// What the Updater operations share: opening the store, switching the sharing transport
// off before a connection, making outside text printable, and keeping exceptions inside.
#include <exception>
#include <memory>
#include <string>

#include "Cindervex2/classes/Module.h"
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "store/UpdaterStore.h"

/* The store on `storeDirectory`, or empty after reporting "Failed to Create UpdaterStore
 * in: <callerName> - Exception: <text>". */
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory, const char* callerName);

/* Records a sharing configuration with the LANVEX transport and its fallback off for the
 * module's next connection. Reports "Failed to SET network configuration" on failure. */
qErr _disableEther(Quorvel::Cindervex::Module& module, UpdaterDisplayInterface& display);

/* `text` with every byte outside printable ASCII replaced by '?': for names, versions and
 * tokens that come from modules and servers. */
std::string _printable(const std::string& text);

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

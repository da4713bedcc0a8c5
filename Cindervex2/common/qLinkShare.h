#pragma once
// Inside the link engine: which links a sharing server serves, and which client link keeps
// a served link alive. The registry of these ties has its own mutex, never held while
// another lock is taken.
#include <cstdint>

#include "Cindervex2/common/qServer.h"

/* Ties `server` to the served link `servedId` and makes `clientId` its holder: destroying
 * the client destroys the served link, and the server with it. */
void qLinkShare_Attach(uint32_t clientId, uint32_t servedId, qServer* server);

/* True when a sharing server serves the USB link of `serial`. */
bool qLinkShare_ServesUSB(uint32_t serial);

/* Called by the last qLink_Destroy of `id` before the link is torn down: destroys the
 * server attached to it. Returns the link that `id` held (to be destroyed after it), or 0. */
uint32_t qLinkShare_Release(uint32_t id);

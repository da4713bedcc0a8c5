#pragma once
// Which packets the sharing server forwards, pools and answers. The broker and the command
// thread decide with these same functions, so the broker's list of waiting clients and the
// replies the command thread reports always pair up.
#include <cstdint>

#include "Cindervex2/common/qPacket.h"

/* Data bytes of a byte-array packet that says more follow: header, 24 bytes, trailer. */
constexpr uint8_t qSERVER_CONTINUED_LENGTH = 28;

/* A UEI byte-array packet of full length with the continue bit set: more packets of the
 * same transfer follow, and the module answers none but the last. */
bool qServer_PacketContinues(const qPacket* packet);

/* True when the module answers `packet`: neither a route packet nor a continued
 * byte-array packet. */
bool qServer_ExpectsReply(const qPacket* packet);

/* A client's stream enable: length 7, command 93, option 0x81. */
bool qServer_IsStreamEnable(const qPacket* packet);

/* A client's route switch (0xAF with one data byte): never forwarded. */
bool qServer_IsBlockedRoute(const qPacket* packet);

/* The packet in a client frame: 2 to 30 bytes whose length byte counts the rest. A new
 * packet the caller frees, or null for any other frame. */
qPacket* qServer_PacketFromFrame(const uint8_t* bytes, size_t size);

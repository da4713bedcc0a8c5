/*
 * Builds an Updater, turning null server or store texts into empty strings, and sets the flags
 * that shape later updates.
 */
#include "updater/Updater.h"

Updater::Updater(const char* server, const char* store, UpdaterDisplayInterface& out)
    : serverAddress(server ? server : ""), storeDirectory(store ? store : ""), display(out)
{
}

void Updater::Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }

void Updater::Set_Verify(bool on) { verifyAfterUpdate = on; }

/*
 * Gives one store item its file operations under basePath/name: attributes from the .settings file
 * there, atomic writes, bird-file loading and name lookups.
 */
#include "store/UpdaterStoreItem.h"

#include <cstring>
#include <stdexcept>

#include "store/AtomicFile.h"
#include "store/BuildPath.h"
#include "store/StoreSearch.h"

UpdaterStoreItem::UpdaterStoreItem(const char* base, const char* itemName, store_item_t itemKind)
    : basePath(base ? base : ""), name(itemName ? itemName : ""), kind(itemKind)
{
    ReloadAttributes();
}

qErr UpdaterStoreItem::ReloadAttributes()
{
    // A fresh store comes first because Load only merges: this drops old entries, the dirty flag
    // and any unreadable mark.
    attributes = KeyValueStore();
    return attributes.Load(BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !basePath.empty() && !name.empty(); }

std::string UpdaterStoreItem::Path() const { return BuildPath(basePath.c_str(), name.c_str(), nullptr); }

qErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8_t* bytes, size_t length) const
{
    // The null-bytes check comes first, so it gives qErrNotFound even for an invalid item.
    if (!bytes)
        return qErrNotFound;
    // A "/" in the name is refused so the write stays inside the item directory.
    if (!IsValid() || !fileName || !fileName[0] || strchr(fileName, '/'))
        return qErrParam;
    return AtomicFile_Write(BuildPath(basePath.c_str(), name.c_str(), fileName, nullptr).c_str(), bytes, length);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const
{
    std::string path = BuildPath(basePath.c_str(), name.c_str(), fileName ? fileName : "", nullptr);
    if (!IsValid() || !BirdFile::VerifyFile(path.c_str()))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

bool UpdaterStoreItem::FileExists(const char* fileName) const
{
    result_t result;
    result.target = fileName ? fileName : "";
    // directoryOnly stays false, so a file or a directory of that name matches.
    return StoreSearch_Find(Path(), result);
}

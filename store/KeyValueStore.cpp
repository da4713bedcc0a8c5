/*
 * Keeps KEY=VALUE settings in an ordered map that is read from and written back to one file. Load
 * parses lines through ParseLine into a separate map and merges that map only on reaching end of
 * file, so a failed read leaves the entries untouched. Every Add goes through Set, which raises
 * the dirty flag only for a real change, and a successful Load or Save clears it. unreadablePath
 * holds a file Load could not read, and Save will not write over that path.
 */
#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Cindervex2/platform/qPlatform.h"
#include "app/Log.h"
#include "store/AtomicFile.h"

namespace {

constexpr size_t kLineSize = 2048;

// The trailing newline that ctime_r writes is cut because Set refuses any value holding LF, so
// CREATED_TIME and UPDATED_TIME could not be stored with it; an empty string comes back when the
// time cannot be formatted.
std::string sNow()
{
    time_t now = time(nullptr);
    char text[32] = {};
    if (!ctime_r(&now, text))
        return {};
    text[strcspn(text, "\n")] = '\0';
    return text;
}

bool sSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

/* A key that would not read back as itself: "#" in column 1 makes a comment. */
bool sKeyOk(const char* key)
{
    // key[0] is known to be non-empty here, so strlen(key) - 1 is in range; " A" and "A " fail
    // while "A B" passes.
    if (!key || !key[0] || key[0] == '#' || strpbrk(key, "=\r\n"))
        return false;
    return !sSpace(key[0]) && !sSpace(key[strlen(key) - 1]);
}

/* Reads on to the end of a line that did not fit the buffer; the last read's result. */
qErr sSkipRestOfLine(qFile* file, char* buffer)
{
    size_t length = 0;
    qErr err;
    do {
        err = qFile_ReadLine(file, buffer, kLineSize, &length);
    } while (err == qErrOverrun);
    return err;
}

} // namespace

KeyValueStore::KeyValueStore(const char* fileName)
{
    if (fileName)
        Load(fileName);
}

const char* KeyValueStore::operator[](const char* key) const
{
    if (!key)
        return nullptr;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.c_str();
}

// The key is checked before indexing, so an invalid key is never inserted and later saved as a
// line that would not read back.
std::string* KeyValueStore::Lookup(const char* key)
{
    if (!sKeyOk(key))
        return nullptr;
    std::string* value = &entries[key]; // insert-on-access, not a change
    return value->empty() ? nullptr : value;
}

int KeyValueStore::GetInt(const char* key, int defaultValue)
{
    std::string* value = Lookup(key);
    return value ? atoi(value->c_str()) : defaultValue;
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue)
{
    std::string* value = Lookup(key);
    // Base 16 accepts the "0x" prefix that AddHex writes, so "0x0001A2B3" reads back as
    // 0x0001A2B3.
    return value ? static_cast<uint32_t>(strtoul(value->c_str(), nullptr, 16)) : defaultValue;
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue)
{
    std::string* value = Lookup(key);
    return value ? atoi(value->c_str()) != 0 : defaultValue;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue)
{
    std::string* value = Lookup(key);
    return value ? atof(value->c_str()) : defaultValue;
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const
{
    const char* value = (*this)[key];
    return value ? value : (defaultValue ? defaultValue : "");
}

// Taking value by copy lets it be moved into the map. Indexing inserts an absent key before
// comparing, so an absent key set to "" is stored without marking the store dirty.
bool KeyValueStore::Set(const char* key, std::string value)
{
    if (!sKeyOk(key) || value.find_first_of("\r\n") != std::string::npos)
        return false;
    std::string& held = entries[key];
    if (held != value) {
        held = std::move(value);
        dirty = true;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, int value) { return Set(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value)
{
    char text[512];
    // %f prints six decimals ("0.500000") and every integer digit; 1e308 needs 309 digits, which
    // 512 bytes hold.
    snprintf(text, sizeof text, "%f", value);
    return Set(key, text);
}

bool KeyValueStore::AddHex(const char* key, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return Set(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) { return Set(key, value ? value : ""); }

bool KeyValueStore::Add(const char* key, const std::string& value) { return Set(key, value); }

bool KeyValueStore::Add(const KeyValueStore& other)
{
    bool all = true;
    for (const auto& [key, value] : other.entries) {
        // Unlike Set alone, this marks the store dirty even when the copied value equals the one
        // held.
        if (Set(key.c_str(), value))
            dirty = true;
        else
            all = false;
    }
    return all;
}

bool KeyValueStore::Clear()
{
    entries.clear();
    dirty = true;
    return true;
}

void KeyValueStore::ParseLine(const char* line, size_t length, std::map<std::string, std::string>* into)
{
    if (length < 3 || line[0] == '#')
        return;
    const char* end = line + length;
    const char* key = line;
    while (key < end && sSpace(*key))
        ++key;
    // The first "=" splits key from value, so "A=b=c" gives key "A" and value "b=c".
    const char* eq = static_cast<const char*>(memchr(key, '=', static_cast<size_t>(end - key)));
    if (!eq)
        return;
    const char* keyEnd = eq;
    while (keyEnd > key && sSpace(keyEnd[-1]))
        --keyEnd;
    if (keyEnd == key)
        return;
    const char* value = eq + 1;
    while (value < end && sSpace(*value))
        ++value;
    // White space around key and value is trimmed: "  PORT = 8080  " stores "8080" under "PORT".
    const char* valueEnd = end;
    while (valueEnd > value && sSpace(valueEnd[-1]))
        --valueEnd;
    std::string name(key, keyEnd);
    if (!sKeyOk(name.c_str())) {
        // Saved as "#K=..." it would read back as a comment and be lost.
        Log::log(DEBUG_Attributes, "Attibutes: ignoring the line of key '%s'\n", name.c_str());
        return;
    }
    (*into)[name] = std::string(value, valueEnd);
}

qErr KeyValueStore::Load(const char* fileName)
{
    if (!fileName)
        return qErrParam;
    qFile* file = qFile_Open(fileName, qFileModeRead);
    if (!file) {
        // errno is copied before logging, which may change it.
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", fileName, error);
        // Only a file that is not there is made anew; one we cannot read is left alone.
        if (error != ENOENT) {
            // filePath is set too, so a later Save() with no name aims at this file and is refused
            // by the unreadablePath check.
            filePath = fileName;
            unreadablePath = fileName;
            return qErrRead;
        }
        // Add marks the store dirty, so the Save below also stamps UPDATED_TIME; the call still
        // returns qErrParam.
        Add(KEY_CREATED_TIME, sNow());
        Save(fileName);
        return qErrParam;
    }
    filePath = fileName;
    std::map<std::string, std::string> read;
    char line[kLineSize];
    size_t length = 0;
    qErr err = qErrNone;
    // Reading goes on while each line, or each skipped overlong line, ends with qErrNone; qErrEOF
    // is the one normal end.
    while (err == qErrNone) {
        err = qFile_ReadLine(file, line, sizeof line, &length);
        if (err == qErrOverrun) {
            Log::log(DEBUG_Attributes, "Attibutes: skipping a line longer than %zu bytes in '%s'\n", kLineSize - 1,
                     fileName);
            err = sSkipRestOfLine(file, line);
        } else if (err == qErrNone) {
            ParseLine(line, length, &read);
        }
    }
    qFile_Close(&file);
    if (err != qErrEOF) {
        // Half a file saved back would lose the other half: treat it as unreadable.
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n", fileName, err);
        unreadablePath = fileName;
        return qErrRead;
    }
    // A file that now reads again may be replaced by Save.
    unreadablePath.clear();
    dirty = false;
    for (auto& [key, value] : read)
        entries[key] = std::move(value);
    return qErrNone;
}

qErr KeyValueStore::Save(const char* fileName)
{
    if (fileName) {
        filePath = fileName;
    } else if (filePath.empty()) {
        filePath = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 filePath.c_str());
    }
    if (filePath == unreadablePath) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing unreadable attributes file: '%s'\n",
                 filePath.c_str());
        return qErrRead;
    }
    // Only a changed store gets a new UPDATED_TIME; this Add sets dirty again, and it is cleared
    // only after a successful write.
    if (dirty)
        Add(KEY_UPDATED_TIME, sNow());
    std::string text;
    for (const auto& [key, value] : entries)
        text += key + "=" + value + "\n";
    qErr err = AtomicFile_Write(filePath.c_str(), text.data(), text.size());
    if (err != qErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 filePath.c_str(), errno);
        return err;
    }
    dirty = false;
    return qErrNone;
}

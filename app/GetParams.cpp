/*
 * Turns the command line into Parameters. Defaults are set first. CSimpleOptTempl then walks argv
 * over g_rgOptions, and each option is handled by its id. Commands and parameters are told apart
 * by the second character of the option's table text. Rejected values set result to 1 but do not
 * stop the scan, so every later option is still read. Scanner errors are skipped. _json_requested
 * makes its own pass over a copy of the argv pointers before this runs.
 */
#include "app/GetParams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cindervex2/common/linkType.h"
#include "Cindervex2/platform/qDirectory.h"
#include "app/Log.h"
#include "app/Options.h"
#include "server/UpdateServerRequest.h"

namespace {

constexpr auto Error = UpdaterDisplayInterface::Error;

bool sAllOf(const char* text, const char* allowed) { return strspn(text, allowed) == strlen(text); }

bool sStartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool sHasHexPrefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

std::string sApplicationName(const char* argv0)
{
    // Keeps the text after the last '/' or '\': "/usr/bin/upd" gives "upd".
    const char* name = argv0 ? argv0 : "";
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

void sSetDefaults(Parameters* out, const char* argv0)
{
    *out = Parameters{};
    out->serverAddress = UpdateServerRequest::DEFAULT_SERVER;
    out->applicationName = sApplicationName(argv0);
    char home[2048];
    if (qDirectory_GetHomeDirectory(home, sizeof home) == qErrNone)
        out->homeDirectory = home;
}

void sSetCommand(UpdaterDisplayInterface& display, const char* text, Parameters* out, int* result)
{
    // OptionText is the table text, so a prefix such as "-OV" still arrives as "-OVERRIDE" and
    // switches on 'O'. -O only sets a flag and is not a command.
    switch (text[1]) {
    case 'B':
        out->commands.Set(COMMAND_LIST_BUILDS);
        break;
    case 'L':
        out->commands.Set(COMMAND_LIST_LOCAL_BUILDS);
        break;
    case 'D':
        out->commands.Set(COMMAND_DISCOVER);
        break;
    case 'G':
        out->commands.Set(COMMAND_GET_BUILD);
        break;
    case 'I':
        out->commands.Set(COMMAND_VIEW_INFO);
        break;
    case 'U':
        out->commands.Set(COMMAND_UPDATE);
        break;
    case 'O':
        out->overrideModelCheck = true;
        break;
    case 'N':
        out->commands.Set(COMMAND_FINGERPRINT);
        break;
    case 'C':
        out->commands.Set(COMMAND_CHECK_BIRDFILE);
        break;
    case 'J':
        out->commands.Set(COMMAND_GET_JWT);
        break;
    default:
        display.message(Error, "Unhandled command: [%s]", text);
        *result = 1;
    }
}

// -d and -r: a serial number must fit 32 bits; a cut value would address another module.
uint32_t sSerialArg(const char* arg, const char* prefixNote, const char* invalidFormat,
                    UpdaterDisplayInterface& display, int* result)
{
    // "0x1A2B" is read as "1A2B", which gives 0x1A2B. A serial of 0 is rejected because 0 also
    // marks a failed conversion, so "0x" and "0" are both errors.
    if (sHasHexPrefix(arg)) {
        Log::log(DEBUG_Updater, "%s", prefixNote);
        arg += 2;
    }
    uint32_t serial = _get_hex_arg(arg, nullptr);
    if (serial == 0) {
        display.message(Error, invalidFormat, arg);
        *result = 1;
    }
    return serial;
}

void sTransportArg(UpdaterDisplayInterface& display, const char* arg, Parameters* out, int* result)
{
    out->transportGiven = true;
    // Only prefixes are compared: "TCPIP" and "TCP" both select TCPIP, and so does "TCPX".
    if (sStartsWith(arg, "USB")) {
        out->transport = USB;
    } else if (sStartsWith(arg, "TCP")) {
        out->transport = TCPIP;
    } else if (sStartsWith(arg, "RECOVER")) {
        out->transport = TRANSPORT_RECOVER;
    } else {
        display.message(Error, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", arg);
        out->transport = 0;
        *result = 1;
    }
}

void sLogMaskArg(UpdaterDisplayInterface& display, const char* text, const char* arg, Parameters* out)
{
    out->logMaskGiven = true;
    char* end = nullptr;
    // strtoul with base 16 accepts the "0x" itself. On leftover text such as "12abc", the message
    // names "abc" and the mask is not activated.
    out->logPackageMask = static_cast<uint32_t>(strtoul(arg, &end, sHasHexPrefix(arg) ? 16 : 10));
    if (*end != '\0') {
        display.message(Error, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", text, end);
        return;
    }
    // At once, so that the debug lines of later options already print.
    Log::ActivatePackage(out->logPackageMask);
}

void sSetParameter(UpdaterDisplayInterface& display, const char* text, char* arg, Parameters* out, int* result)
{
    // 'b' rewrites the build text: "0042" becomes "42", and text that is not all digits becomes
    // "0". Options such as 'Z', 'e' and 'n' ignore their argument.
    switch (text[1]) {
    case 'd':
        out->serialNumber = sSerialArg(arg, "Discarding '0x' serial number prefix\n",
                                       "Invalid serial number obtained from argument [%s]", display, result);
        break;
    case 'r':
        out->routerSerialNumber =
            sSerialArg(arg, "Discarding '0x' router serial number prefix\n",
                       "Invalid router serial number obtained from argument [%s]", display, result);
        break;
    case 'b':
        out->buildNumber = std::to_string(_get_int_arg(arg, nullptr));
        break;
    case 'o':
        out->baudRate = _get_int_arg(arg, nullptr);
        break;
    case 't':
        sTransportArg(display, arg, out, result);
        break;
    case 'm':
        // Only a leading '1' or "true" switches this on; "yes" leaves it off.
        out->useUEIBytes = arg[0] == '1' || sStartsWith(arg, "true");
        break;
    case 'X':
        sLogMaskArg(display, text, arg, out);
        break;
    case 'Z':
        out->commands.Set(COMMAND_Z);
        break;
    case 'e':
        out->echoBytes = true;
        break;
    case 'n':
        out->flagN = true;
        break;
    case 'f':
        out->birdFile = arg;
        break;
    case 'i':
        out->storeDirectory = arg;
        break;
    case 'k':
        out->logFileName = arg;
        break;
    case 'l':
        out->historyMessage = arg;
        break;
    case 's':
        out->serialPort = arg;
        break;
    case 'u':
        out->serverAddress = arg;
        break;
    }
}

} // namespace

uint32_t _get_hex_arg(const char* text, char** end)
{
    // Rejects signs, spaces and a "0x" prefix before strtoul, which would otherwise accept them.
    if (!sAllOf(text, "0123456789ABCDEFabcdef"))
        return 0;
    errno = 0;
    unsigned long value = strtoul(text, end, 16);
    // Overflow gives 0, as with "100000000", which is 2^32 in hex.
    return errno == 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

uint32_t _get_int_arg(const char* text, char** end)
{
    if (!sAllOf(text, "0123456789"))
        return 0;
    // Where unsigned long is wider than 32 bits, the cast keeps the low 32 bits: "4294967297"
    // gives 1.
    return static_cast<uint32_t>(strtoul(text, end, 10));
}

bool _json_requested(int argc, char** argv)
{
    // Works on a copy of the pointers, because the scanner moves words around and the caller's
    // argv must stay in its order.
    std::vector<char*> words(argv, argv + argc);
    CSimpleOptTempl args(argc, words.data(), g_rgOptions, 0);
    while (args.Next()) {
        if (args.LastError() != SO_SUCCESS)
            continue;
        // Help first means no JSON, just as _get_params stops at help before reaching a later
        // --json.
        if (args.OptionId() == OPT_HELP)
            return false;
        if (args.OptionId() == OPT_JSON)
            return true;
    }
    return false;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* out)
{
    // With argc 0 there is no argv[0], and the name stays empty.
    sSetDefaults(out, argc > 0 ? argv[0] : nullptr);
    int result = 0;
    CSimpleOptTempl args(argc, argv, g_rgOptions, 0);
    while (args.Next()) {
        if (args.LastError() != SO_SUCCESS)
            continue;
        switch (args.OptionId()) {
        case OPT_HELP:
            out->commands.Set(COMMAND_HELP);
            out->helpRequested = true;
            // Returns 0 even when an earlier option failed: "-d zz --help" shows help and no error
            // code.
            return 0;
        case OPT_COMMAND:
            sSetCommand(display, args.OptionText(), out, &result);
            break;
        case OPT_PARAM:
            sSetParameter(display, args.OptionText(), args.OptionArg(), out, &result);
            break;
        case OPT_VERIFY:
            out->verify = true;
            break;
        case OPT_JSON:
            break; // main chose the display with _json_requested
        }
    }
    // Printed after the scan, so the words appear in the order the scanner rearranged them into.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", out->applicationName.c_str());
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    return result;
}

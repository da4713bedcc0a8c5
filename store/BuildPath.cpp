/*
 * Joins the strings up to the first null with "/" between each pair (a null `first` counts as
 * empty): ("root", "0001A2B3", nullptr) gives "root/0001A2B3".
 */
#include "store/BuildPath.h"

#include <cstdarg>

std::string BuildPath(const char* first, ...)
{
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    for (const char* part = va_arg(args, const char*); part; part = va_arg(args, const char*)) {
        path += '/';
        path += part;
    }
    va_end(args);
    return path;
}

/*
 * Defines the option table that the command-line parser matches arguments against. Each row gives
 * an OptionId, the flag text and whether a value must follow as the next argument. The parser
 * stops at the row with id -1.
 */
#include "app/Options.h"

// Command flags, the help flags, -e and -n take no value. Every SO_REQ_SEP row needs its value as
// the next argv entry. -OVERRIDE is grouped under OPT_COMMAND.
const SOption g_rgOptions[] = {
    {OPT_COMMAND, "-B", SO_NONE},        {OPT_COMMAND, "-L", SO_NONE},  {OPT_COMMAND, "-D", SO_NONE},
    {OPT_COMMAND, "-G", SO_NONE},        {OPT_COMMAND, "-I", SO_NONE},  {OPT_COMMAND, "-U", SO_NONE},
    {OPT_COMMAND, "-OVERRIDE", SO_NONE}, {OPT_COMMAND, "-N", SO_NONE},  {OPT_COMMAND, "-Y", SO_NONE},
    {OPT_COMMAND, "-C", SO_NONE},        {OPT_COMMAND, "-J", SO_NONE},  {OPT_HELP, "-h", SO_NONE},
    {OPT_HELP, "-H", SO_NONE},           {OPT_PARAM, "-n", SO_NONE},    {OPT_PARAM, "-X", SO_REQ_SEP},
    {OPT_PARAM, "-Z", SO_REQ_SEP},       {OPT_PARAM, "-m", SO_REQ_SEP}, {OPT_PARAM, "-i", SO_REQ_SEP},
    {OPT_PARAM, "-b", SO_REQ_SEP},       {OPT_PARAM, "-d", SO_REQ_SEP}, {OPT_PARAM, "-t", SO_REQ_SEP},
    {OPT_PARAM, "-f", SO_REQ_SEP},       {OPT_PARAM, "-r", SO_REQ_SEP}, {OPT_PARAM, "-s", SO_REQ_SEP},
    {OPT_PARAM, "-o", SO_REQ_SEP},       {OPT_PARAM, "-e", SO_NONE},    {OPT_PARAM, "-l", SO_REQ_SEP},
    {OPT_PARAM, "-k", SO_REQ_SEP},       {OPT_PARAM, "-u", SO_REQ_SEP}, {OPT_HELP, "--help", SO_NONE},
    {OPT_VERIFY, "--verify", SO_NONE},   {OPT_JSON, "--json", SO_NONE}, {-1, nullptr, SO_NONE},
};

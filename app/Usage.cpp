/*
 * Prints the program's banner lines and usage text. The version and notice lines go through the
 * display's message, so they follow its level routing and are silenced while muted. The usage text
 * is written straight to stderr, so neither the chosen front end nor muting affects it.
 * _display_usage builds one of three depths by adding fixed blocks in order: short, then full,
 * then extended. The only computed line is the default server address.
 */
#include "app/Usage.h"

#include <cstdio>
#include <string>

#include "UpdaterVersion.h"
#include "server/UpdateServerRequest.h"

namespace {

// Printed as they stand, trailing blanks and all.
const char* const kUsageShort = R"TXT(
Application Usage:
Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]
    [-d serial_num]
    [-t transport] [-r router_serial]
    [-s serial_port] [-o baud_rate]

  Cindervex Update and Maintenance Application
    -H -h or --help for full usage information.

)TXT";

// Printed only when full usage is asked for, right after the short text.
const char* const kUsageFull = R"TXT(  Parameters to commands:
     -i <quorvel_directory>  - The Quorvel directory used for storage of 
                                firmware files. [Default: ~/.quorvel ].
     -b <build number>        - Build version of the firmware to transfer.
                                [Default: latest version available].
     -d <device>              - Device serial number of the device to access.
     -t <transport type>      - communications method [USB,TCP,RECOVER].
     -f <bird file>           - Firmware file to be transferred to device.
     -r <router serial>       - indirect connection through router device
     -s <serial port>         - name of serial port to use for recovery
     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,
                                19200, 38400, 57600, 115200, 230400)
  Commands:
     -B                       - list the Builds available for given device.

     -L                       - list the local Builds available for given device.

     -D                       - Discover devices that are currently connected.

     -G                       - Get build file from the Quorvel server and
                                store on local machine for download to device.
                                Must specify a specific device ["-d" option].
                                Default is to obtain the latest build for the
                                given device, override with "-b" option.

     -U                       - Update the firmware on device specified.
                                Must specify a specific device ["-d" option].
                                Default is to download the latest build for the
                                given device, override with "-b" option or
                                specify specific BIRD file using "-f" option.
     -J                       - Get a JWT containing the devices software features
     -H or -h                 - Display extended usage information.


)TXT";

// Ends with the -u entry because its "Default:" line is computed at run time and printed right
// after this block.
const char* const kUsageExtendedParameters = R"TXT(  Extended Parameters:
     -e                       - echoing of bytes enabled during recovery.

     -m                       - Attemps to use UEIBytes for faster loading
     -l 'log message'         - message to place in device history log
     -k <filename>            - log messages written into given filename
                                Default:[APP.log]
     -u <host:port>           - The hostname and port of the update server
)TXT";

// Printed after the computed default-server line, and only for extended usage.
const char* const kUsageExtendedCommands = R"TXT(  Extended Commands:
     -I                       - View stored device information.
                                Must either use DISCOVER command ["-D"] or
                                specify a specific device ["-d" option].

     -OVERRIDE                - Override the model checks for BIRD firmware files.
                                This option should only be used when authorized by
                                Quorvel development engineers.

     -N                       - Get fingerprint from a device, requires -s

     -X <BIT_MASK>            - Bitmask for Logging
                                DEBUG_Updater       0x00000001
                                DEBUG_History       0x00000002
                                DEBUG_Attributes    0x00000004
                                DEBUG_BirdFile      0x00000008
                                DEBUG_Network       0x00000010
                                DEBUG_ServerComm    0x00000020

                                DEBUG_Network       0x00000100
                                DEBUG_Network_SR    0x00000200
                                DEBUG_Network_FIRM  0x00000400

                                DEBUG_NXPSerial     0x00001000
                                DEBUG_NXPSerial_E   0x00002000
                                DEBUG_NXPSerial_SR  0x00004000

                                DEBUG_APP           0x00010000

                                DEBUG_iMXSerial     0x10000000

     -C                       - Check the given BIRDFILE


)TXT";

// Closes every full usage text, whether or not the extended blocks were printed.
const char* const kUsageSamples = R"TXT( Sample usage:

-D                             Discover all devices connected by either USB or TCPIP.
                               Records the device information into the settings for that device.

-D -t USB                      Discover all the devices connected by USB. Records the
                               device information into the settings for that device.

-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)

-G -d 40F5849A                 Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific device directory.

-U -d 40F5849A                 Update the firmware on the specific device.
                               Without other options, this command will try to locate
                               the latest firmware version to be used for updating the device.

-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.
                               Downloads the firmware file into the updater's specific
                               device directory with the build number as the filename.

-G -U -d 40F5849A              Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific
                               device directory. After download, update the firmware
                               using the latest release.

-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface
                               in communicating with the device to install the latest firmware.

 Sample usage for network discovery and updates:

-D -r D272031D                 Discover all devices connected to the I2C Cindervex network
                               of the given routing device D272031D.

-G -U -d 2181F0EE -r D272031D
                               Get and Update to the latest firmware for device 2181F0EE
                               indirectly through routing device D272031D.

)TXT";

// "host:port" of an http address; port 80 when the address names none.
std::string sServerHostPort(const std::string& address)
{
    size_t start = address.find("://");
    // Without a "://" the whole text is treated as starting with the host.
    start = start == std::string::npos ? 0 : start + 3;
    // Continuing the example, the next '/' is at 10, so the authority is "h". When no '/' follows,
    // npos minus start is huge and substr takes the rest of the string.
    std::string authority = address.substr(start, address.find('/', start) - start);
    // Any colon already present is taken as a port, so the text is then returned unchanged. In the
    // example, "h" has none and becomes "h:80".
    if (authority.find(':') == std::string::npos)
        authority += ":80";
    return authority;
}

} // namespace

// Sends one info line through the display, so it is suppressed while the display is muted.
void _display_app_version(UpdaterDisplayInterface& display)
{
    // The two macros are joined to the literal at compile time, so both must expand to string
    // literals.
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", "Updater",
                    "Version: " UPDATER_VERSION_TEXT " " UPDATER_RELEASE_DATE);
}

// Like the version line, this goes through message and is therefore affected by muting and by the
// display's info routing.
void _display_notice(UpdaterDisplayInterface& display)
{
    display.message(UpdaterDisplayInterface::Info, "(Copyright (c) Quorvel. All rights reserved.)");
}

// `full` selects more than the brief banner; `extended` only adds text when `full` is also true.
void _display_usage(bool extended, bool full)
{
    // The short banner is printed on every call, even when the full text follows.
    fputs(kUsageShort, stderr);
    // With `full` false, the output stops after the brief banner, whatever `extended` says.
    if (!full)
        return;
    fputs(kUsageFull, stderr);
    // The extended blocks sit between the full text and the samples, so the samples always come
    // last.
    if (extended) {
        fputs(kUsageExtendedParameters, stderr);
        // "%32s" with an empty string prints 32 blanks. In the -u line above, 5 blanks, the
        // 14-character flag, 11 blanks and "- " also reach column 32, so "Default:" lines up under
        // its description.
        fprintf(stderr, "%32sDefault: %s\n", "", sServerHostPort(UpdateServerRequest::DEFAULT_SERVER).c_str());
        fputs(kUsageExtendedCommands, stderr);
    }
    // Samples follow both full and extended usage.
    fputs(kUsageSamples, stderr);
}

/*
 * Decides, through access(2) on device nodes, whether an open failed because permission was
 * refused, and if so prints how to gain access. _report_access checks one node.
 * _report_module_access picks the kernel driver node for a known serial, or else walks the module
 * nodes on the USB bus and reports each one this user may not open.
 */
#include "updater/AccessHint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Cindervex2/common/qModuleUSB.h"
#include "Cindervex2/platform/cvusb.h"

bool _report_access(UpdaterDisplayInterface& display, const std::string& node, bool serialPort)
{
    // Nothing is printed when the node is readable and writable, or when access failed for another
    // reason such as ENOENT; errno is only read after access has failed, because the first test
    // short-circuits.
    if (access(node.c_str(), R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM))
        return false;
    if (serialPort)
        display.message(UpdaterDisplayInterface::Error,
                        "Access to %s is denied: join the dialout group (sudo usermod -aG dialout $USER) and log "
                        "in again",
                        node.c_str());
    else
        display.message(UpdaterDisplayInterface::Error,
                        "Access to %s is denied: install the udev rule 70-cindervex.rules (see man updater) and "
                        "replug the module, or join the plugdev group (sudo usermod -aG plugdev $USER) and log "
                        "in again",
                        node.c_str());
    return true;
}

bool _report_module_access(UpdaterDisplayInterface& display, uint32_t serial)
{
    // Serial 0 skips the driver check and goes to the bus walk; a nonzero serial without an
    // installed kernel driver also falls through to it.
    if (serial != 0 && cvusb_is_kernel_driver_installed(serial)) {
        char node[64];
        snprintf(node, sizeof node, MODULE_KERNEL_NODE_FORMAT, serial);
        return _report_access(display, node, false);
    }
    struct Visit {
        UpdaterDisplayInterface& display;
        bool reported;
    } visit{display, false};
    cvusb_visit_module_nodes(
        [](const char* node, void* ref) {
            auto* v = static_cast<Visit*>(ref);
            // _report_access is called before the ||, so each node is still checked and reported
            // even once reported is already true.
            v->reported = _report_access(v->display, node, false) || v->reported;
            return true;
        },
        &visit);
    return visit.reported;
}
